/*
 * Converts binary data to text and back in hexadecimal, Base64, UU and XX form, with one shared
 * object for each format. BinaryToFormat and FormatToBinary find that object by its identifier in
 * a registry guarded by a mutex, let IsValidInput refuse the input, and only then run ToText or
 * FromText. An alphabet string lists the digits first, each at the position equal to its value,
 * and after them the other characters tolerated in input. Encoders index into that string, while
 * validation and the Base64 and UU decoders use the reverse table built from it. Line breaks are
 * added and removed by separate functions.
 */
#include "crypto/StringFormat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace sfs {

namespace {

// Index of each character in an alphabet: digits first (0..Digits-1), the
// other accepted characters after them; -1 for characters not accepted.
using TCharIndex = std::array<int16_t, 256>;

TCharIndex IndexAlphabet(std::string_view Alphabet) {
  TCharIndex Index;
  Index.fill(-1);
  for (size_t I = 0; I < Alphabet.size(); ++I) {
    auto C = static_cast<uint8_t>(Alphabet[I]);
    // The first position wins, so a digit keeps its value even if the character is listed again
    // among the others.
    if (Index[C] < 0) Index[C] = static_cast<int16_t>(I);
  }
  return Index;
}

// The pattern must contain "%d"; without it, replace would be given npos and throw
// std::out_of_range. WithName needs "%s" in the same way.
std::string WithNumber(std::string_view Pattern, int32_t N) {
  std::string Text(Pattern);
  Text.replace(Text.find("%d"), 2, std::to_string(N));
  return Text;
}

std::string WithName(std::string_view Pattern, const std::string& Name) {
  std::string Text(Pattern);
  Text.replace(Text.find("%s"), 2, Name);
  return Text;
}

[[noreturn]] void RaiseNotValid(const TStringFormat& Format) {
  throw EStringFormat(WithName(kFormatNotValid, Format.DisplayName()));
}

// Takes both cases whatever the alphabet, so upper-case and lower-case hexadecimal text decode
// alike.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

bool IsLineSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

constexpr std::string_view kHexOthers = "X$ abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r";
constexpr std::string_view kHexLOthers = "X$ ABCDEFhHx()[]{},;:-_/\\*+\"'\t\n\r";
constexpr int32_t kUULineBytes = 45;

struct TRegistry {
  std::mutex Lock;
  // The pointers are not owned. Lookups hand them out for use after the lock is released, so a
  // registered object must outlive all use of it.
  std::vector<const TStringFormat*> Classes{&TStringFormat::Instance(),        &TStringFormat_HEX::Instance(),
                                            &TStringFormat_HEXL::Instance(),   &TStringFormat_MIME64::Instance(),
                                            &TStringFormat_UU::Instance(),     &TStringFormat_XX::Instance()};
};

TRegistry& Registry() {
  // Built on first use, so classes can be registered from another file's static initialisers
  // whatever their order.
  static TRegistry R;
  return R;
}

}  // namespace

// ---- copy format -------------------------------------------------------------------------------

const TStringFormat& TStringFormat::Instance() {
  static const TStringFormat I;
  return I;
}

void TStringFormat::FromText(const char* Value, int32_t Len, std::string& Result) const {
  Result.assign(Value, Value != nullptr && Len > 0 ? static_cast<size_t>(Len) : 0);
}

void TStringFormat::ToText(const char* Value, int32_t Len, std::string& Result) const {
  Result.assign(Value, Value != nullptr && Len > 0 ? static_cast<size_t>(Len) : 0);
}

std::string TStringFormat::DisplayName() const {
  if (ClassName() == "TStringFormat") return "copy Input to Output";
  return FormatClassLabel(ClassName());
}

bool TStringFormat::IsValidInput(const char*, int32_t, bool) const { return true; }

std::string FormatClassLabel(std::string_view ClassName) {
  // Keeps what follows the first underscore: "TStringFormat_HEX" gives "HEX". A name without one
  // is returned whole.
  size_t P = ClassName.find('_');
  return std::string(P == std::string_view::npos ? ClassName : ClassName.substr(P + 1));
}

// ---- hexadecimal ---------------------------------------------------------------------------------

const TStringFormat_HEX& TStringFormat_HEX::Instance() {
  static const TStringFormat_HEX I;
  return I;
}

std::string_view TStringFormat_HEX::Alphabet() const {
  // Static because the function returns a view, which would dangle if the string were a local.
  static const std::string A = std::string("0123456789ABCDEF") + std::string(kHexOthers);
  return A;
}

void TStringFormat_HEX::ToText(const char* Value, int32_t Len, std::string& Result) const {
  std::string_view Digits = Alphabet();
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  Result.reserve(2 * static_cast<size_t>(Len));
  for (int32_t I = 0; I < Len; ++I) {
    auto B = static_cast<uint8_t>(Value[I]);
    // High half first: the byte 0x1F becomes '1' and then 'F'.
    Result += Digits[B >> 4];
    Result += Digits[B & 15];
  }
}

// Pairs up hexadecimal digits and skips other characters, so "1F 2A" and "1F2Ah" both give two
// bytes. Values come from HexValue and not from the alphabet index, where 'a' stands at 19 among
// the tolerated characters. A last digit without a partner yields no byte.
void TStringFormat_HEX::FromText(const char* Value, int32_t Len, std::string& Result) const {
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  bool PrefixSeen = false;
  int High = -1;
  for (int32_t I = 0; I < Len; ++I) {
    char C = Value[I];
    if (!PrefixSeen && (C == '$' || C == 'X' || C == 'x')) {
      // "0x1F" and "$1F": what came before the prefix is not data.
      PrefixSeen = true;
      // In "0x1F" the leading 0 is already waiting in High, so both it and the result are reset.
      // Only the first prefix does this; a later 'x' is skipped like any separator.
      Result.clear();
      High = -1;
      continue;
    }
    int V = HexValue(C);
    if (V < 0) continue;
    if (High < 0) {
      High = V;
    } else {
      Result += static_cast<char>(High << 4 | V);
      High = -1;
    }
  }
}

bool TStringFormat_HEX::IsValidInput(const char* Value, int32_t Len, bool FromText) const {
  if (!FromText) return true;
  // Checks only that each character is in the alphabet, not that the digits pair up.
  TCharIndex Index = IndexAlphabet(Alphabet());
  for (int32_t I = 0; I < Len; ++I)
    if (Index[static_cast<uint8_t>(Value[I])] < 0) return false;
  return true;
}

const TStringFormat_HEXL& TStringFormat_HEXL::Instance() {
  static const TStringFormat_HEXL I;
  return I;
}

std::string_view TStringFormat_HEXL::Alphabet() const {
  static const std::string A = std::string("0123456789abcdef") + std::string(kHexLOthers);
  return A;
}

// ---- Base64 ------------------------------------------------------------------------------------

const TStringFormat_MIME64& TStringFormat_MIME64::Instance() {
  static const TStringFormat_MIME64 I;
  return I;
}

std::string_view TStringFormat_MIME64::Alphabet() const {
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= $()[]{},;:-_\\*\"'\t\n\r";
}

void TStringFormat_MIME64::ToText(const char* Value, int32_t Len, std::string& Result) const {
  std::string_view Digits = Alphabet();
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  const auto* P = reinterpret_cast<const uint8_t*>(Value);
  size_t N = static_cast<size_t>(Len);
  Result.reserve((N + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 3 <= N; I += 3) {
    uint32_t G = uint32_t(P[I]) << 16 | uint32_t(P[I + 1]) << 8 | P[I + 2];
    Result += Digits[G >> 18];
    Result += Digits[(G >> 12) & 63];
    Result += Digits[(G >> 6) & 63];
    Result += Digits[G & 63];
  }
  // One leftover byte needs two digits and two '=' to fill the group of four: 0x4D gives the
  // values 19 and 16, so "TQ==". Two leftover bytes need three digits and one '='.
  if (N - I == 1) {
    uint32_t G = uint32_t(P[I]) << 16;
    Result += Digits[G >> 18];
    Result += Digits[(G >> 12) & 63];
    Result += "==";
  } else if (N - I == 2) {
    uint32_t G = uint32_t(P[I]) << 16 | uint32_t(P[I + 1]) << 8;
    Result += Digits[G >> 18];
    Result += Digits[(G >> 12) & 63];
    Result += Digits[(G >> 6) & 63];
    Result += '=';
  }
}

void TStringFormat_MIME64::FromText(const char* Value, int32_t Len, std::string& Result) const {
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  TCharIndex Index = IndexAlphabet(Alphabet());
  uint32_t Bits = 0;
  int Count = 0;
  for (int32_t I = 0; I < Len; ++I) {
    char C = Value[I];
    if (C == '=') break;  // padding: the data has ended
    int V = Index[static_cast<uint8_t>(C)];
    // Positions from 64 up are tolerated characters such as blanks and line breaks, which carry no
    // bits.
    if (V < 0 || V >= 64) continue;
    Bits = (Bits << 6 | static_cast<uint32_t>(V)) & 0xFFFFFF;
    Count += 6;
    if (Count >= 8) {
      Count -= 8;
      // The cast keeps the low 8 bits, which drops bits already written. For "TQ==", 19 and 16
      // make 0x4D0; shifted right by 4 this gives 0x4D, and the four spare bits are never written.
      Result += static_cast<char>(Bits >> Count);
    }
  }
}

// ---- UU and XX ---------------------------------------------------------------------------------

const TStringFormat_UU& TStringFormat_UU::Instance() {
  static const TStringFormat_UU I;
  return I;
}

std::string_view TStringFormat_UU::Alphabet() const {
  static const std::string A = [] {
    // Zero is written as a backquote instead of a blank, which leaves the blank free to be
    // ignored. Every other value N is the character 0x20 + N.
    std::string S = "`";
    for (char C = 0x21; C <= 0x5F; ++C) S += C;
    return S + " \t\n\r";
  }();
  return A;
}

void TStringFormat_UU::ToText(const char* Value, int32_t Len, std::string& Result) const {
  std::string_view Digits = Alphabet();
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  const auto* P = reinterpret_cast<const uint8_t*>(Value);
  for (int32_t Start = 0; Start < Len; Start += kUULineBytes) {
    int32_t Count = std::min(kUULineBytes, Len - Start);
    // Each line of up to 45 bytes opens with a digit for its byte count: the text "Cat" becomes
    // "#0V%T", where '#' stands for 3. No line breaks are written here.
    Result += Digits[static_cast<size_t>(Count)];
    for (int32_t G = 0; G < Count; G += 3) {
      uint32_t Group = 0;
      // Missing bytes of the last group count as zero, so a group always takes four digits.
      for (int32_t K = 0; K < 3; ++K) Group = Group << 8 | (G + K < Count ? P[Start + G + K] : 0u);
      for (int Shift = 18; Shift >= 0; Shift -= 6) Result += Digits[(Group >> Shift) & 63];
    }
  }
}

void TStringFormat_UU::FromText(const char* Value, int32_t Len, std::string& Result) const {
  Result.clear();
  if (Value == nullptr || Len <= 0) return;
  TCharIndex Index = IndexAlphabet(Alphabet());
  auto DigitAt = [&](int32_t I) { return static_cast<int>(Index[static_cast<uint8_t>(Value[I])]); };
  int32_t I = 0;
  while (I < Len) {
    if (IsLineSpace(Value[I])) {
      ++I;  // line breaks between lines (InsertLineBreaks) are not data
      continue;
    }
    // The line's count digit decides how many groups follow, so losing one digit shifts the
    // meaning of all that comes after it.
    int Count = DigitAt(I++);
    if (Count < 0 || Count > kUULineBytes) RaiseNotValid(*this);
    for (int Done = 0; Done < Count; Done += 3) {
      uint32_t Group = 0;
      for (int K = 0; K < 4; ++K) {
        int V = -1;
        while (I < Len && (V = DigitAt(I++), V < 0 || V >= 64)) V = -1;
        Group = Group << 6 | (V < 0 ? 0u : static_cast<uint32_t>(V));  // a cut-off group reads as zero bits
      }
      // Stops at the line's count to leave out the padding: a count of 4 reads eight digits but
      // takes one byte from the second group.
      for (int K = 0; K < 3 && Done + K < Count; ++K) Result += static_cast<char>(Group >> (16 - 8 * K));
    }
  }
}

bool TStringFormat_UU::IsValidInput(const char* Value, int32_t Len, bool FromText) const {
  if (!FromText) return true;
  TCharIndex Index = IndexAlphabet(Alphabet());
  int32_t Needed = 0;  // digits still owed to the current line
  for (int32_t I = 0; I < Len; ++I) {
    char C = Value[I];
    int V = Index[static_cast<uint8_t>(C)];
    if (V < 0) return false;
    if (IsLineSpace(C)) continue;
    if (V >= 64) return false;
    if (Needed > 0) {
      --Needed;
    } else {
      if (V > kUULineBytes) return false;
      // The fewest digits that hold V bytes, 4V/3 rounded up: 45 needs 60 and 4 needs 6. ToText
      // writes 8 digits for 4 bytes; the two extra ones are zeros, which this loop then accepts as
      // counts of empty lines.
      Needed = (4 * V + 2) / 3;
    }
  }
  return Needed == 0;
}

const TStringFormat_XX& TStringFormat_XX::Instance() {
  static const TStringFormat_XX I;
  return I;
}

std::string_view TStringFormat_XX::Alphabet() const {
  return "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz \"()[]'\t\n\r";
}

// ---- registry and entry points -------------------------------------------------------------------

void RegisterFormatClasses(const std::vector<const TStringFormat*>& Classes) {
  TRegistry& R = Registry();
  // The mutex is not recursive, so a FormatId called under it must not come back to the registry.
  std::lock_guard<std::mutex> Guard(R.Lock);
  for (const TStringFormat* New : Classes) {
    if (New == nullptr) continue;
    bool Replaced = false;
    for (auto& Old : R.Classes) {
      if (Old->FormatId() == New->FormatId()) {
        // Replacing in place keeps one entry per identifier. If the list passed in repeats an
        // identifier, its last object wins.
        Old = New;
        Replaced = true;
        break;
      }
    }
    if (!Replaced) R.Classes.push_back(New);
  }
}

const TStringFormat* FindStringFormat(int32_t Id) {
  if (Id == -1) Id = DefaultFormatId;
  TRegistry& R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  for (const TStringFormat* F : R.Classes)
    if (F->FormatId() == Id) return F;
  return nullptr;
}

namespace {

const TStringFormat& RequireFormat(int32_t Id) {
  const TStringFormat* F = FindStringFormat(Id);
  // Reports the identifier as the caller passed it, so a missing default format is named as -1.
  if (F == nullptr) throw EStringFormat(WithNumber(kFormatNotExists, Id));
  return *F;
}

}  // namespace

std::string BinaryToFormat(const void* Data, int32_t Len, int32_t Id) {
  if (Data == nullptr || Id == 0) return {};
  const char* P = static_cast<const char*>(Data);
  // A negative length means zero-terminated data, so binary data that may contain zero bytes needs
  // its real length.
  if (Len < 0) Len = static_cast<int32_t>(std::strlen(P));
  // Empty data gives an empty result before the lookup, so an unknown identifier goes unnoticed in
  // that case.
  if (Len == 0) return {};
  const TStringFormat& F = RequireFormat(Id);
  if (!F.IsValidInput(P, Len, false)) throw EStringFormat(WithName(kFormatCannotConvert, F.DisplayName()));
  std::string Result;
  F.ToText(P, Len, Result);
  return Result;
}

std::string BinaryToFormat(std::string_view Data, int32_t Id) {
  return BinaryToFormat(Data.data(), static_cast<int32_t>(Data.size()), Id);
}

std::string FormatToBinary(const char* Text, int32_t Len, int32_t Id) {
  if (Text == nullptr || Id == 0) return {};
  if (Len < 0) Len = static_cast<int32_t>(std::strlen(Text));
  if (Len == 0) return {};
  const TStringFormat& F = RequireFormat(Id);
  // Refuses the whole text before decoding starts, because the decoders themselves mostly skip
  // characters they do not know.
  if (!F.IsValidInput(Text, Len, true)) RaiseNotValid(F);
  std::string Result;
  F.FromText(Text, Len, Result);
  return Result;
}

std::string FormatToBinary(std::string_view Text, int32_t Id) {
  return FormatToBinary(Text.data(), static_cast<int32_t>(Text.size()), Id);
}

std::string InsertLineBreaks(std::string_view Text, int32_t Width) {
  // Text that fits on one line gets no break at all, not even when it fills the line exactly.
  if (Width <= 0 || static_cast<size_t>(Width) >= Text.size()) return std::string(Text);
  std::string Result;
  size_t W = static_cast<size_t>(Width);
  Result.reserve(Text.size() + (Text.size() / W) * 2);
  for (size_t I = 0; I < Text.size(); I += W) {
    std::string_view Line = Text.substr(I, W);
    Result += Line;
    // In longer text every full line gets a break, the last one included: at width 64, 128
    // characters become 132 and 200 become 206.
    if (Line.size() == W) Result += "\r\n";
  }
  return Result;
}

std::string RemoveLineBreaks(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text)
    if (C != '\r' && C != '\n') Result += C;
  return Result;
}

}  // namespace sfs
