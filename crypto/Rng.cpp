/*
 * Produces pseudo-random bytes in two ways: from a 32-bit value that MixSeed advances, or from a
 * circular byte register stepped through a feedback table. Both classes draw through Fill, on
 * which NextInt and the XOR in ApplyChunk are built, and seeds and drawn bytes also pass through
 * the chained object when there is one. The register size must be set before seeding, because seed
 * data is folded to that size. A saved state is a list of fields that SealState wraps in a nonce,
 * a check, an optional encryption and a marker; loading unwraps these in reverse order and checks
 * them before any field changes.
 */
#include "crypto/Rng.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "crypto/Checksum.h"
#include "crypto/SecureWipe.h"
#include "crypto/StringFormat.h"
#include "platform/LittleEndian.h"

namespace sfs {

// Register sizes and tap bytes. Every tap has its top bit set, so the
// reversed tap is odd and each step is invertible: stepping never merges two
// register states, and no entropy of the seed is lost.
const std::array<TLfsrSize, kLfsrSizeCount> LfsrSizeTable{{
    {32, 0xA3},  {40, 0x8D},  {48, 0xB5},  {56, 0xC7},  {64, 0xE1},   {72, 0x9B},   {80, 0xD3},
    {96, 0xAF},  {120, 0x87}, {128, 0xE5}, {144, 0xB9}, {152, 0xCB},  {160, 0x95},  {176, 0xF1},
    {200, 0x8F}, {216, 0xDD}, {304, 0xA9}, {320, 0xC3}, {336, 0x9D},  {352, 0xB1},  {400, 0xE7},
    {408, 0x8B}, {440, 0xD5}, {480, 0xAB}, {488, 0xF3}, {504, 0x99},  {536, 0xC5},  {672, 0xB7},
    {712, 0x83}, {728, 0xE9}, {824, 0xA5}, {1128, 0xCF}, {1232, 0x97}, {2032, 0xED},
}};

namespace {

constexpr size_t kLfsrRegisterBytes = 256;
// Part of the data format, not just a buffer size: the LFSR writes each Fill backwards, so one
// Fill of 4 places its steps as 4,3,2,1 but two Fills of 2 as 2,1,4,3. Another piece size would
// change the stream for longer data.
constexpr int32_t kApplyPiece = 4096;
constexpr size_t kRandomBodySize = 16;                          // bits, base seed, output count, value
constexpr size_t kLfsrBodySize = 4 + kLfsrRegisterBytes + 16;   // bits, register, base seed, count, position, last
constexpr size_t kStateNonceSize = 2;

// State texts are byte strings; these read and append their little-endian fields.
const uint8_t* BytesAt(const std::string& In, size_t At) { return reinterpret_cast<const uint8_t*>(In.data() + At); }

void AppendLE32(std::string& Out, int32_t V) {
  uint8_t B[4];
  PutLEInt32(B, V);
  Out.append(reinterpret_cast<const char*>(B), sizeof B);
}

void AppendLE16(std::string& Out, uint16_t V) {
  uint8_t B[2];
  PutLE16(B, V);
  Out.append(reinterpret_cast<const char*>(B), sizeof B);
}

int32_t ReadLE32(const std::string& In, size_t At) { return GetLEInt32(BytesAt(In, At)); }
uint16_t ReadLE16(const std::string& In, size_t At) { return GetLE16(BytesAt(In, At)); }

uint16_t StateCheck(const std::string& Bytes) {
  return static_cast<uint16_t>(~UpdateCrc16(0xFFFF, Bytes.data(), static_cast<int32_t>(Bytes.size())));
}

[[noreturn]] void RaiseInvalid() { throw ERandom(kRandomInvalidData); }

// Keeps the low 32 bits, so counters roll over without signed overflow: 2147483647 + 1 becomes
// -2147483648.
int32_t Wrap(int64_t V) { return static_cast<int32_t>(static_cast<uint32_t>(V)); }

// Sends Bytes through Object's ApplyStream in place.
void ApplyInPlace(TProtection& Object, std::string& Bytes, TCodeAction Action) {
  TMemoryStream Stream(std::vector<uint8_t>(Bytes.begin(), Bytes.end()));
  Object.ApplyStream(&Stream, &Stream, Action, -1);
  Bytes.assign(Stream.Bytes().begin(), Stream.Bytes().end());
  SecureWipe(Stream.Bytes().data(), Stream.Bytes().size());
}

}  // namespace

// ---- TRandom -----------------------------------------------------------------------------------

TRandom::TRandom(std::string_view SeedText, int32_t Bits, bool SeedFromClock, TProtection* Chained)
    : TProtection(Chained), FSeedText(SeedText) {
  Setup(Bits, SeedFromClock);
}

// Leaves Setup to the derived constructor: virtual calls made while this base is being built would
// reach TRandom's own SetRegisterSize and Seed.
TRandom::TRandom(TDeferSetup, std::string_view SeedText, TProtection* Chained)
    : TProtection(Chained), FSeedText(SeedText) {}

void TRandom::Setup(int32_t Bits, bool SeedFromClock) {
  FBaseSeed = kRandomBaseSeed;
  // No size equals -1, so the derived SetRegisterSize cannot take its early return. The base seed
  // is set first because that call may already seed from it.
  FRegisterBits = -1;
  SetRegisterSize(Bits);
  if (Bits > 0) {
    if (SeedFromClock)
      Seed(nullptr, -1);
    else
      SeedFromText();
  }
}

TRandom::~TRandom() {
  // The derived destructor sets FStateReset, which spares the chained object a second call.
  // Seeding can raise through that object, and a destructor must not let this out.
  if (!FStateReset) {
    try {
      TRandom::Seed(nullptr, 0);
    } catch (...) {
    }
  }
  SecureScrub(FSeedText.data(), FSeedText.capacity());
}

void TRandom::SetRegisterSize(int32_t) { FRegisterBits = 32; }

void TRandom::Seed(const void* Data, int32_t Size) {
  if (Size > 0 && Data != nullptr) {
    uint8_t B[4] = {};
    const auto* P = static_cast<const uint8_t*>(Data);
    // Seed bytes are added into four positions modulo 256: the bytes 1,2,3,4,5 give 6,2,3,4, read
    // as 0x04030206.
    for (int32_t I = 0; I < Size; ++I) B[I % 4] = static_cast<uint8_t>(B[I % 4] + P[I]);
    FValue = GetLEInt32(B);
  } else if (Size < 0) {
    FValue = Wrap(int64_t(ClockSeed()) + FOutputCount + 1);
  } else {
    FValue = FBaseSeed;
  }
  if (TProtection* C = Chained()) {
    std::string B;
    AppendLE32(B, FValue);
    C->ApplyBuffer(B.data(), 4, caMix);
    FValue = ReadLE32(B, 0);
  }
}

void TRandom::Fill(void* Buffer, int32_t Count) {
  if (Count <= 0 || Buffer == nullptr) return;
  // Cleared first so that the output depends on FValue and Count, not on what the caller left in
  // the buffer.
  std::memset(Buffer, 0, static_cast<size_t>(Count));
  FValue = static_cast<int32_t>(MixSeed(static_cast<uint32_t>(FValue), Buffer, Count));
  FOutputCount = Wrap(int64_t(FOutputCount) + Count);
  if (TProtection* C = Chained()) C->ApplyBuffer(Buffer, Count, caMix);
}

// A positive Range gives 0..Range and a negative one gives both signs, bounds included; 0 returns
// the raw number. For a drawn -25, Range 9 gives 25 % 10 = 5 and Range -9 gives -25 % 10 = -5.
int32_t TRandom::NextInt(int32_t Range) {
  uint8_t B[4];
  Fill(B, 4);
  auto V = GetLEInt32(B);
  if (Range == 0 || V == 0) return V;
  // In 64 bits, so that negating the smallest int32 (and Range + 1) cannot overflow.
  int64_t V64 = V, R64 = Range;
  if (R64 > 0 && V64 < 0) V64 = -V64;
  if (R64 < 0) R64 = -R64;
  return static_cast<int32_t>(V64 % (R64 + 1));
}

void TRandom::StartAction(TCodeAction Action) {
  if (Action == caWipe)
    Seed(nullptr, -1);
  else
    SeedFromText();
  TProtection::StartAction(Action);
}

void TRandom::FinishAction(TCodeAction Action) {
  TProtection::FinishAction(Action);
  // Seeding again after the action takes the generator off the point where the finished stream
  // ended.
  if (Action == caWipe)
    Seed(nullptr, -1);
  else
    SeedFromText();
}

void TRandom::ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) {
  auto OwnStep = [&] {
    if (Buffer == nullptr || Size <= 0 || !HasAction(FActions, Action)) return;
    auto* P = static_cast<uint8_t*>(Buffer);
    TSecureBytes Work(static_cast<size_t>(std::min(Size, kApplyPiece)));
    for (int32_t Offset = 0; Offset < Size; Offset += kApplyPiece) {
      int32_t Piece = std::min(kApplyPiece, Size - Offset);
      Fill(Work.data(), Piece);
      // caAccumulate leaves the data alone, yet the Fill above has already moved the generator on
      // by the same amount.
      if (Action != caAccumulate) XorBlocks(P + Offset, Work.data(), Piece, P + Offset);
    }
  };
  // Decryption undoes the layers in reverse: its own XOR first and the base class's step second,
  // the opposite of the other actions.
  if (Action == caDecrypt) {
    OwnStep();
    TProtection::ApplyChunk(Buffer, Size, Action);
  } else {
    TProtection::ApplyChunk(Buffer, Size, Action);
    OwnStep();
  }
}

// The label is the class name without its leading T and without everything up to the first
// underscore: "TRandom" gives "Random" and "TRandom_LFSR" gives "LFSR".
std::string TRandom::StateLabel() const {
  std::string_view N = ClassName();
  if (!N.empty() && N.front() == 'T') N.remove_prefix(1);
  size_t P = N.find('_');
  if (P != std::string_view::npos) N.remove_prefix(P + 1);
  return std::string(N);
}

// The byte form is nonce (2), body, check (2), marker (2), so a 16-byte body becomes 22 bytes and
// 32 Base64 characters. The check covers nonce and body and is encrypted with them; the marker
// stays outside, since UnsealState needs it to decide whether to decrypt.
std::string TRandom::SealState(std::string Body) {
  uint8_t Nonce[kStateNonceSize] = {};
  MixSeed(ClockSeed(), Nonce, kStateNonceSize);
  std::string Bytes(reinterpret_cast<const char*>(Nonce), kStateNonceSize);
  Bytes += Body;
  SecureWipe(Body.data(), Body.size());
  AppendLE16(Bytes, StateCheck(Bytes));
  uint16_t Marker = kStateMarkerPlain;
  if (TProtection* C = Chained()) {
    ApplyInPlace(*C, Bytes, caEncrypt);
    Marker = kStateMarkerProtected;
  }
  AppendLE16(Bytes, Marker);
  std::string Text = BinaryToFormat(Bytes, kFormatMIME64);
  SecureWipe(Bytes.data(), Bytes.size());
  return Text;
}

std::string TRandom::UnsealState(const std::string& Text) {
  std::string Bytes = FormatToBinary(Text, kFormatMIME64);
  // The decoded state is key material: wiped on every way out, a raise included.
  struct TWipe {
    std::string& S;
    ~TWipe() { WipeString(S); }
  } Guard{Bytes};
  // Six bytes are the least that can hold nonce, check and marker around an empty body.
  if (Bytes.size() < kStateNonceSize + 4) RaiseInvalid();
  auto Marker = static_cast<int16_t>(ReadLE16(Bytes, Bytes.size() - 2));
  // Anything from 256 to 511 is accepted, and only the lowest bit counts: set means protected.
  // Marker values from 0x8000 up turn negative in the cast and fail here too.
  if (Marker < 256 || Marker > 511) RaiseInvalid();
  Bytes.resize(Bytes.size() - 2);
  if (Marker & 1) {
    TProtection* C = Chained();
    if (C == nullptr) throw ERandom(kRandomProtected);
    ApplyInPlace(*C, Bytes, caDecrypt);
  }
  // Decrypting with a different chained key normally shows up here, because the check then matches
  // only by chance.
  uint16_t Check = ReadLE16(Bytes, Bytes.size() - 2);
  Bytes.resize(Bytes.size() - 2);
  if (Check != StateCheck(Bytes)) RaiseInvalid();
  return Bytes.substr(kStateNonceSize);
}

std::string TRandom::SaveState() {
  std::string Body;
  // Order and width of these fields must match the offsets 0, 4, 8 and 12 that LoadState reads.
  AppendLE32(Body, FRegisterBits);
  AppendLE32(Body, FBaseSeed);
  AppendLE32(Body, FOutputCount);
  AppendLE32(Body, FValue);
  return SealState(std::move(Body));
}

void TRandom::LoadState(const std::string& Text) {
  std::string Body = UnsealState(Text);
  struct TWipe {
    std::string& S;
    ~TWipe() { WipeString(S); }
  } Guard{Body};
  if (Body.size() != kRandomBodySize) RaiseInvalid();
  SetRegisterSize(ReadLE32(Body, 0));
  FBaseSeed = ReadLE32(Body, 4);
  FOutputCount = ReadLE32(Body, 8);
  FValue = ReadLE32(Body, 12);
}

void TRandom::SaveToStream(TStream& Stream) {
  std::string Text = InsertLineBreaks(SaveState(), kStateLineWidth);
  char Length[8];
  // The length counts the line breaks as well. An unprotected LFSR state has 376 characters; its
  // five full lines add ten more, so 386 is written as "0182".
  std::snprintf(Length, sizeof Length, "%.4X", static_cast<unsigned>(Text.size() & 0xFFFF));
  std::string Header = StateLabel() + Length + "\r\n";
  Stream.WriteBuffer(Header.data(), static_cast<int32_t>(Header.size()));
  Stream.WriteBuffer(Text.data(), static_cast<int32_t>(Text.size()));
}

bool TRandom::LoadFromStream(TStream& Stream) {
  std::string Label = StateLabel();
  std::string Read(Label.size(), '\0');
  Stream.ReadBuffer(Read.data(), static_cast<int32_t>(Read.size()));
  if (Read != Label) return false;
  char Head[6];
  Stream.ReadBuffer(Head, sizeof Head);
  int32_t Length = 0;
  for (int I = 0; I < 4; ++I) {
    char C = Head[I];
    int V = C >= '0' && C <= '9' ? C - '0' : C >= 'A' && C <= 'F' ? C - 'A' + 10 : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
    if (V < 0) RaiseInvalid();
    Length = Length * 16 + V;
  }
  if (Head[4] != '\r' || Head[5] != '\n') RaiseInvalid();
  std::string Text(static_cast<size_t>(Length), '\0');
  Stream.ReadBuffer(Text.data(), Length);
  LoadState(RemoveLineBreaks(Text));
  return true;
}

// ---- TRandom_LFSR ------------------------------------------------------------------------------

TRandom_LFSR::TRandom_LFSR(std::string_view SeedText, int32_t Bits, bool SeedFromClock, TProtection* Chained)
    : TRandom(TDeferSetup{}, SeedText, Chained) {
  // Runs here, not in the base constructor, so that the virtual calls in Setup reach this class
  // and its register.
  Setup(Bits, SeedFromClock);
}

TRandom_LFSR::~TRandom_LFSR() {
  try {
    TRandom_LFSR::Seed(nullptr, 0);
  } catch (...) {
  }
  SecureWipe(FRegister.data(), FRegister.size());
  FStateReset = true;
}

void TRandom_LFSR::UseRow(const TLfsrSize& Row) {
  FRegisterBits = Row.Bits;
  FLastIndex = Row.Bits / 8 - 1;
  FStepRoutine = FLastIndex == 15 ? &TRandom_LFSR::Step128 : &TRandom_LFSR::StepGeneral;
  // R is the tap byte with its bits in reverse order: 0xE5 becomes 0xA7.
  uint8_t R = 0;
  for (int K = 0; K < 8; ++K)
    if (Row.Tap & (1 << K)) R |= static_cast<uint8_t>(0x80 >> K);
  for (int I = 0; I < 256; ++I) {
    uint16_t V = 0;
    for (int Bit = 7; Bit >= 0; --Bit) {
      V = static_cast<uint16_t>(V << 1);
      if (I & (1 << Bit)) V ^= R;
    }
    FFeedbackTable[static_cast<size_t>(I)] = V;
  }
}

void TRandom_LFSR::SetRegisterSize(int32_t Bits) {
  if (Bits < 1) Bits = 128;
  if (Bits == FRegisterBits) return;
  const TLfsrSize* Row = nullptr;
  // Relies on the table rising by Bits: scanning from the end, a request for 100 stops at the
  // 96-bit row.
  for (auto It = LfsrSizeTable.rbegin(); It != LfsrSizeTable.rend(); ++It) {
    if (It->Bits <= Bits) {
      Row = &*It;
      break;
    }
  }
  if (Row == nullptr)
    Row = &*std::find_if(LfsrSizeTable.begin(), LfsrSizeTable.end(), [](const TLfsrSize& R) { return R.Bits == 128; });
  UseRow(*Row);
  // Also sets the position back to 0; an old position could lie beyond the end of a smaller
  // register.
  Seed(nullptr, 0);
}

void TRandom_LFSR::Seed(const void* Data, int32_t Size) {
  FPosition = 0;
  if (Size > 0 && Data != nullptr) {
    FRegister.fill(0);
    const auto* P = static_cast<const uint8_t*>(Data);
    // Longer seeds wrap around the part in use: with 128 bits, byte 16 is added onto byte 0. All
    // 256 bytes are mixed below, though only that part is stepped.
    const int32_t Used = FRegisterBits > 0 ? FRegisterBits / 8 : static_cast<int32_t>(kLfsrRegisterBytes);
    for (int32_t I = 0; I < Size; ++I) {
      uint8_t& R = FRegister[static_cast<size_t>(I % Used)];
      R = static_cast<uint8_t>(R + P[I]);
    }
  } else if (Size < 0) {
    MixSeed(static_cast<uint32_t>(Wrap(int64_t(ClockSeed()) + FOutputCount + 1)), FRegister.data(),
            kLfsrRegisterBytes);
  } else {
    FRegister.fill(0);
  }
  // This gives a cleared register its content. Table entry 0 is 0, so a register of zeros would
  // step to zeros forever.
  MixSeed(static_cast<uint32_t>(FBaseSeed), FRegister.data(), kLfsrRegisterBytes);
  if (TProtection* C = Chained()) C->ApplyBuffer(FRegister.data(), kLfsrRegisterBytes, caMix);
}

// Instead of shifting the register, the position moves around it. The byte there is returned and
// replaced by the low half of its table entry, while the high half is XORed into the byte before
// it. With the 128-bit row, a byte of 2 looks up 0x14E: 0x4E stays and 0x01 goes to the neighbour.
uint8_t TRandom_LFSR::StepGeneral() {
  const auto Pos = static_cast<size_t>(FPosition);
  uint8_t A = FRegister[Pos];
  uint16_t T = FFeedbackTable[A];
  FRegister[Pos] = static_cast<uint8_t>(T);
  FRegister[Pos == 0 ? static_cast<size_t>(FLastIndex) : Pos - 1] ^= static_cast<uint8_t>(T >> 8);
  FPosition = FPosition == FLastIndex ? 0 : FPosition + 1;
  return A;
}

// Must match StepGeneral for a last index of 15. The mask replaces the comparisons: at position 0,
// Pos - 1 wraps around and & 15 makes it 15.
uint8_t TRandom_LFSR::Step128() {
  const auto Pos = static_cast<size_t>(FPosition);
  uint8_t A = FRegister[Pos];
  uint16_t T = FFeedbackTable[A];
  FRegister[Pos] = static_cast<uint8_t>(T);
  FRegister[(Pos - 1) & 15] ^= static_cast<uint8_t>(T >> 8);
  FPosition = (FPosition + 1) & 15;
  return A;
}

void TRandom_LFSR::Fill(void* Buffer, int32_t Count) {
  if (Count <= 0 || Buffer == nullptr) return;
  auto* P = static_cast<uint8_t*>(Buffer);
  for (int32_t I = Count - 1; I >= 0; --I) P[I] = (this->*FStepRoutine)();
  if (TProtection* C = Chained()) C->ApplyBuffer(Buffer, Count, caMix);
  FOutputCount = Wrap(int64_t(FOutputCount) + Count);
}

std::string TRandom_LFSR::SaveState() {
  std::string Body;
  AppendLE32(Body, FRegisterBits);
  // The whole array is saved whatever the register size, which keeps the body at a fixed 276
  // bytes.
  Body.append(reinterpret_cast<const char*>(FRegister.data()), kLfsrRegisterBytes);
  AppendLE32(Body, FBaseSeed);
  AppendLE32(Body, FOutputCount);
  AppendLE32(Body, FPosition);
  AppendLE32(Body, FLastIndex);
  return SealState(std::move(Body));
}

void TRandom_LFSR::LoadState(const std::string& Text) {
  std::string Body = UnsealState(Text);
  struct TWipe {
    std::string& S;
    ~TWipe() { SecureWipe(S.data(), S.size()); }
  } Guard{Body};
  if (Body.size() != kLfsrBodySize) RaiseInvalid();
  // Checked before anything changes: position and last index steer every step.
  const int32_t Bits = ReadLE32(Body, 0);
  const size_t At = 4 + kLfsrRegisterBytes;
  const int32_t Position = ReadLE32(Body, At + 8);
  const int32_t LastIndex = ReadLE32(Body, At + 12);
  bool KnownSize = std::any_of(LfsrSizeTable.begin(), LfsrSizeTable.end(),
                               [&](const TLfsrSize& R) { return R.Bits == Bits; });
  if (!KnownSize || LastIndex != Bits / 8 - 1 || Position < 0 || Position > LastIndex) RaiseInvalid();
  // Has to come before the copy: a change of size reseeds, which overwrites the register and the
  // position.
  SetRegisterSize(Bits);
  std::memcpy(FRegister.data(), Body.data() + 4, kLfsrRegisterBytes);
  FBaseSeed = ReadLE32(Body, At);
  FOutputCount = ReadLE32(Body, At + 4);
  FPosition = Position;
  FLastIndex = LastIndex;
}

}  // namespace sfs
