/*
 * Applies a derived class's block cipher to buffers of any length in one of eight chaining modes,
 * and keeps a locked list of cipher classes. A key text is hashed and handed to the derived Init,
 * after which the buffer routines may run; before that they throw. The chaining register carries
 * state from one call to the next, while the scratch block is overwritten by nearly every step, so
 * one object cannot serve two streams or threads at once. When used as a link in a protection
 * chain, ApplyChunk enciphers or deciphers the buffer in place around the chained object's own
 * step.
 */
#include "crypto/Cipher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/Rijndael.h"

namespace sfs {

namespace {

// Holds only an address, so a class passed to SetDefaultHashClass must outlive its use here. A
// cipher copies the pointer when constructed; later changes do not reach it.
std::atomic<const THashClass*> GDefaultHashClass{&THash_RipeMD256::Class};

constexpr uint8_t kCipherKnownAnswer[32] = {};

std::string NotInitializedText(std::string_view ClassName) {
  std::string Text = kCipherNotInitialized;
  Text.replace(Text.find("%s"), 2, ClassName);
  return Text;
}

}  // namespace

const THashClass& DefaultHashClass() { return *GDefaultHashClass.load(); }
void SetDefaultHashClass(const THashClass& Class) { GDefaultHashClass.store(&Class); }

TCipher::TCipher(const TCipherClass& Class, TProtection* Chained)
    : TProtection(Chained), FHashClass(&DefaultHashClass()) {
  // Checked before any buffer is sized. The upper bound also protects DecryptBuffer, which copies
  // a ciphertext block into a stack array of kMaxBlockSize bytes.
  if (Class.BlockSize < 0 || Class.BlockSize > kMaxBlockSize || Class.ScheduleSize < 0)
    throw ECipherException(std::string(Class.ClassName) + " has an unsupported layout.", 0);
  FBlockSize = Class.BlockSize;
  FMaxKeySize = Class.MaxKeySize;
  FScheduleSize = Class.ScheduleSize;
  FInitVector.resize(static_cast<size_t>(FBlockSize));
  FChainRegister.resize(static_cast<size_t>(FBlockSize));
  FScratch.resize(static_cast<size_t>(FBlockSize));
  FSchedule.resize(static_cast<size_t>(FScheduleSize));
  TCipher::Scrub();
}

TCipher::~TCipher() { TCipher::Scrub(); }

void TCipher::SetStatusFlag(int32_t Index, bool Value) {
  // Shifting a 32-bit value by 32 or more is undefined, so indexes outside 0..31 are ignored.
  if (Index < 0 || Index > 31) return;
  if (Value)
    FStatus |= 1u << Index;
  else
    FStatus &= ~(1u << Index);
}

void TCipher::GetLayout(int32_t& BlockSize, int32_t& MaxKeySize, int32_t& ScheduleSize) const {
  BlockSize = ClassType().BlockSize;
  MaxKeySize = ClassType().MaxKeySize;
  ScheduleSize = ClassType().ScheduleSize;
}

const uint8_t* TCipher::KnownAnswer() const {
  return ClassType().KnownAnswer != nullptr ? ClassType().KnownAnswer() : kCipherKnownAnswer;
}

void TCipher::Scrub() {
  SetStatusFlag(kStatusInitialized, false);
  for (uint8_t Fill : {uint8_t{0xAA}, uint8_t{0x55}}) {
    SecureFill(FInitVector.data(), Fill, FInitVector.size());
    SecureFill(FChainRegister.data(), Fill, FChainRegister.size());
    SecureFill(FScratch.data(), Fill, FScratch.size());
    SecureFill(FSchedule.data(), Fill, FSchedule.size());
  }
  // The final fill is more than wiping: FinishInit enciphers this 0xFF vector when no IV is given,
  // so changing the value would change the output of every cipher set up that way.
  SecureFill(FInitVector.data(), 0xFF, FInitVector.size());
  SecureFill(FChainRegister.data(), 0xFF, FChainRegister.size());
  SecureFill(FScratch.data(), 0x00, FScratch.size());
  SecureFill(FSchedule.data(), 0x00, FSchedule.size());
}

void TCipher::BeginInit(int32_t& Size) {
  SetStatusFlag(kStatusInitialized, false);
  Scrub();
  Size = std::clamp(Size, 0, std::max(FMaxKeySize, 0));
}

// IV, when given, must supply a full block. The key schedule has to be ready before this call,
// because without an IV the vector is made by EncryptBlock. The flag is set last, once vector and
// register agree.
void TCipher::FinishInit(const void* IV) {
  if (IV != nullptr)
    std::memcpy(FInitVector.data(), IV, FInitVector.size());
  else
    EncryptBlock(FInitVector.data());  // Scrub left it all 0xFF
  std::memcpy(FChainRegister.data(), FInitVector.data(), FChainRegister.size());
  SetStatusFlag(kStatusInitialized, true);
}

THash* TCipher::HashObject() {
  if (!FHashObject) FHashObject.Reset(FHashClass->Create(nullptr));
  return FHashObject.Get();
}

void TCipher::SetHashClass(const THashClass& Class) {
  FHashClass = &Class;
  // The old object belongs to the previous class; HashObject makes a new one on the next request.
  FHashObject.Reset();
}

void TCipher::InitKey(std::string_view KeyText, const void* IV) {
  THash* Hash = HashObject();
  Hash->Start();
  Hash->Update(KeyText.data(), static_cast<int32_t>(KeyText.size()));
  Hash->Finish();
  // The shorter of the two lengths wins: a 32-byte digest with a 16-byte key limit gives a key of
  // the digest's first 16 bytes.
  Init(Hash->Digest(), std::min(Hash->DigestSize(), FMaxKeySize), IV);
  EncryptBuffer(Hash->Digest(), Hash->Digest(), Hash->DigestSize());
  // Enciphering the digest has moved the register, so it is put back; otherwise the first message
  // would not start from the initialisation vector.
  ResetChain();
}

void TCipher::ResetChain() {
  if (CompareBytes(FChainRegister.data(), FInitVector.data(), FBlockSize) != 0) {
    // The outgoing register value is kept in scratch until the next block operation overwrites it.
    std::memcpy(FScratch.data(), FChainRegister.data(), FScratch.size());
    std::memcpy(FChainRegister.data(), FInitVector.data(), FChainRegister.size());
  }
}

void TCipher::CheckInitialized() const {
  if (!Initialized()) throw ECipherException(NotInitializedText(ClassName()), kCipherFailureNotInitialized);
}

void TCipher::ShiftRegister(uint8_t Value) {
  // The ranges overlap, hence memmove. The register must not be empty, or the length would wrap;
  // the buffer routines return early for a block size of 0.
  std::memmove(FChainRegister.data(), FChainRegister.data() + 1, FChainRegister.size() - 1);
  FChainRegister.back() = Value;
}

// Size must be below the block size. The data is XORed with an enciphered copy of the register and
// never enters the register itself, so the same call both enciphers and deciphers, and leaves the
// register equal on both sides.
void TCipher::StreamRemainder(const uint8_t* Source, uint8_t* Dest, int32_t Size) {
  uint8_t* K = FScratch.data();
  std::memcpy(K, FChainRegister.data(), FScratch.size());
  EncryptBlock(K);
  XorBlocks(Source, K, Size, Dest);
  XorBlocks(FChainRegister.data(), K, FBlockSize, FChainRegister.data());
}

void TCipher::EncryptBuffer(const void* Source, void* Dest, int32_t Size) {
  CheckInitialized();
  if (Size <= 0 || Source == nullptr || Dest == nullptr || FBlockSize <= 0) return;
  const auto* S = static_cast<const uint8_t*>(Source);
  auto* D = static_cast<uint8_t*>(Dest);
  const int32_t N = FBlockSize;
  // With 16-byte blocks a Size of 37 gives Whole = 32, and the last 5 bytes go through the tail
  // handling.
  const int32_t Whole = Size - Size % N;
  uint8_t* F = FChainRegister.data();
  uint8_t* K = FScratch.data();
  const auto Bytes = static_cast<size_t>(N);
  switch (FChainMode) {
    case chmXorChain:
    case chmCBC:
      for (int32_t I = 0; I < Whole; I += N) {
        // The block is worked on in scratch and written out last, so Source and Dest may be the
        // same buffer. CBC replaces the register with the ciphertext block; chmXorChain XORs the
        // ciphertext into it, so it gathers all earlier blocks.
        XorBlocks(S + I, F, N, K);
        EncryptBlock(K);
        if (FChainMode == chmXorChain)
          XorBlocks(K, F, N, F);
        else
          std::memcpy(F, K, Bytes);
        std::memcpy(D + I, K, Bytes);
      }
      if (Whole < Size) StreamRemainder(S + Whole, D + Whole, Size - Whole);
      break;
    case chmECB:
      for (int32_t I = 0; I < Whole; I += N) {
        // Whole blocks neither read nor change the register in this mode; only a short tail does.
        std::memcpy(K, S + I, Bytes);
        EncryptBlock(K);
        std::memcpy(D + I, K, Bytes);
      }
      // A short tail is treated as in modes 0 and 1, so that deciphering restores it.
      if (Whole < Size) StreamRemainder(S + Whole, D + Whole, Size - Whole);
      break;
    case chmCFB8:
    case chmOFB8:
      // Costs one block encipherment per byte: only the first byte of the enciphered register is
      // used, then the register moves on by one byte.
      for (int32_t I = 0; I < Size; ++I) {
        std::memcpy(K, F, Bytes);
        EncryptBlock(K);
        uint8_t C = S[I] ^ K[0];
        // CFB8 feeds back the ciphertext byte, OFB8 the key stream byte. OFB8 therefore does not
        // depend on the data and runs alike in both directions.
        ShiftRegister(FChainMode == chmCFB8 ? C : K[0]);
        D[I] = C;
      }
      break;
    case chmXorChainMac:
    case chmCBCMac:
      // The MAC modes write nothing to Dest; their result is the register. A null Dest still makes
      // the call return early, so callers must pass a buffer.
      for (int32_t I = 0; I < Whole; I += N) {
        XorBlocks(S + I, F, N, K);
        EncryptBlock(K);
        if (FChainMode == chmXorChainMac)
          XorBlocks(K, F, N, F);
        else
          std::memcpy(F, K, Bytes);
      }
      if (Whole < Size) {
        std::memcpy(K, F, Bytes);
        EncryptBlock(K);
        XorBlocks(F, K, N, F);
      }
      break;
    case chmCFB8Mac:
      for (int32_t I = 0; I < Size; ++I) {
        std::memcpy(K, F, Bytes);
        EncryptBlock(K);
        ShiftRegister(S[I] ^ K[0]);
      }
      break;
    default:
      break;
  }
}

void TCipher::DecryptBuffer(const void* Source, void* Dest, int32_t Size) {
  CheckInitialized();
  if (Size <= 0 || Source == nullptr || Dest == nullptr || FBlockSize <= 0) return;
  const auto* S = static_cast<const uint8_t*>(Source);
  auto* D = static_cast<uint8_t*>(Dest);
  const int32_t N = FBlockSize;
  const int32_t Whole = Size - Size % N;
  uint8_t* F = FChainRegister.data();
  uint8_t* K = FScratch.data();
  const auto Bytes = static_cast<size_t>(N);
  uint8_t Cipher[kMaxBlockSize];  // the ciphertext block, kept before Dest overwrites it
  switch (FChainMode) {
    case chmXorChain:
    case chmCBC:
      for (int32_t I = 0; I < Whole; I += N) {
        std::memcpy(Cipher, S + I, Bytes);
        std::memcpy(K, Cipher, Bytes);
        DecryptBlock(K);
        // The register must still hold the previous block's value here, so it is advanced only
        // after the plaintext is written. It is then updated from the ciphertext, exactly as
        // EncryptBuffer does, which keeps both sides in step.
        XorBlocks(K, F, N, D + I);
        if (FChainMode == chmXorChain)
          XorBlocks(Cipher, F, N, F);
        else
          std::memcpy(F, Cipher, Bytes);
      }
      if (Whole < Size) StreamRemainder(S + Whole, D + Whole, Size - Whole);
      break;
    case chmECB:
      for (int32_t I = 0; I < Whole; I += N) {
        std::memcpy(K, S + I, Bytes);
        DecryptBlock(K);
        std::memcpy(D + I, K, Bytes);
      }
      if (Whole < Size) StreamRemainder(S + Whole, D + Whole, Size - Whole);
      break;
    case chmCFB8:
      for (int32_t I = 0; I < Size; ++I) {
        std::memcpy(K, F, Bytes);
        // Deciphering also uses EncryptBlock, since the key stream must match the one used to
        // encipher. The ciphertext byte is saved before the write because both buffers may be the
        // same.
        EncryptBlock(K);
        uint8_t C = S[I];
        D[I] = C ^ K[0];
        ShiftRegister(C);
      }
      break;
    case chmOFB8:
    case chmXorChainMac:
    case chmCBCMac:
    case chmCFB8Mac:
      EncryptBuffer(Source, Dest, Size);  // these run the same way in both directions
      break;
    default:
      break;
  }
}

void TCipher::TreatChainRegister(TCodeAction Action) {
  if (Action == caAccumulate) return;
  if (Action == caWipe)
    MixSeed(ClockSeed(), FChainRegister.data(), FBlockSize);
  else
    ResetChain();
}

void TCipher::StartAction(TCodeAction Action) {
  // Throws before the register or the chained object is touched, so an unkeyed cipher starts
  // nothing.
  CheckInitialized();
  TreatChainRegister(Action);
  TProtection::StartAction(Action);
}

void TCipher::FinishAction(TCodeAction Action) {
  TProtection::FinishAction(Action);
  TreatChainRegister(Action);
}

void TCipher::ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) {
  if (Action == caDecrypt) {
    // FActions gates only the cipher's own step; the chained object gets the chunk either way.
    if (HasAction(FActions, Action)) DecryptBuffer(Buffer, Buffer, Size);
    TProtection::ApplyChunk(Buffer, Size, Action);
  } else {
    TProtection::ApplyChunk(Buffer, Size, Action);
    if (HasAction(FActions, Action)) EncryptBuffer(Buffer, Buffer, Size);
  }
}

// ---- registry ----------------------------------------------------------------------------------

namespace {

struct TCipherRegistry {
  TCipherRegistry();
  std::mutex Lock;
  std::vector<TCipherClassEntry> Entries;
};

std::string_view Trim(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

// Takes no lock: the caller holds R.Lock, or is the registry's constructor, which no other thread
// can see yet.
void AddEntry(TCipherRegistry& R, const TCipherClass& Class, std::string_view Name, std::string_view Description) {
  std::string Text(Trim(Name));
  if (Text.empty()) {
    std::string_view N = Class.ClassName;
    // For example, TCipher_Rijndael becomes Cipher_Rijndael and then Rijndael; with an empty
    // description the stored text is "Rijndael=".
    if (!N.empty() && N.front() == 'T') N.remove_prefix(1);
    size_t P = N.find('_');
    if (P != std::string_view::npos) N.remove_prefix(P + 1);
    Text = N;
  }
  Text += '=';
  Text += Description;
  for (auto& E : R.Entries) {
    // Entries are matched by the address of the class, not by name, so two classes may carry the
    // same name. A replaced entry keeps its place in the list.
    if (E.Class == &Class) {
      E.Text = std::move(Text);
      return;
    }
  }
  R.Entries.push_back({std::move(Text), &Class});
}

TCipherRegistry::TCipherRegistry() { AddEntry(*this, TCipher_Rijndael::Class, "", ""); }

TCipherRegistry& CipherRegistry() {
  // Built on first use, which C++ makes thread-safe, so the Rijndael entry comes before any added
  // class whatever the order of static initialisation.
  static TCipherRegistry R;
  return R;
}

}  // namespace

void AddCipherClass(const TCipherClass& Class, std::string_view Name, std::string_view Description) {
  TCipherRegistry& R = CipherRegistry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  AddEntry(R, Class, Name, Description);
}

std::vector<TCipherClassEntry> CipherClassList() {
  TCipherRegistry& R = CipherRegistry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  // The copy is made while the lock is held, so callers can walk it freely. The class pointers in
  // it are not owned.
  return R.Entries;
}

}  // namespace sfs
