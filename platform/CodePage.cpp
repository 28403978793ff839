/*
 * Converts between UTF-8 and single-byte code pages by way of Unicode code points. The pages are
 * built once from a constant table and shared by all lookups. Towards Unicode a byte indexes the
 * upper-half array directly; the other way a code point is searched in a sorted reverse list made
 * by the constructor. The string conversions walk their input one character at a time and stop at
 * the first one that has no counterpart, except the variant for display, which writes an escape
 * instead.
 */
#include "platform/CodePage.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/Locale.h"

namespace sfs {

namespace {

struct TTableEntry {
  int32_t Number;
  TCodePage::TUpperHalf Upper;
};

constexpr TTableEntry kTables[] = {
#include "platform/CodePageTables.inc"
};

// The list is built on the first call and not changed afterwards, so the pointers that Find hands
// out stay valid while the program runs.
const std::vector<std::unique_ptr<TCodePage>>& All() {
  static const std::vector<std::unique_ptr<TCodePage>> Pages = [] {
    std::vector<std::unique_ptr<TCodePage>> V;
    for (const TTableEntry& T : kTables) V.push_back(std::make_unique<TCodePage>(T.Number, T.Upper));
    return V;
  }();
  return Pages;
}

// Changes ASCII letters only, so the result does not depend on the C locale.
char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Only Text is lowered; Prefix must already be in lower case.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (Lower(Text[I]) != Prefix[I]) return false;
  return true;
}

}  // namespace

bool DecodeUtf8(std::string_view Text, size_t Pos, char32_t& CodePoint, size_t& Length) {
  const auto B = [&](size_t K) { return static_cast<unsigned char>(Text[K]); };
  if (Pos >= Text.size()) return false;
  const unsigned char C = B(Pos);
  if (C < 0x80) {
    CodePoint = C;
    Length = 1;
    return true;
  }
  size_t N = 0;
  char32_t Value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; bytes 0x80 to 0xBF
  // are continuation bytes and fall through to the refusal below.
  if (C >= 0xC2 && C <= 0xDF) {
    N = 2;
    Value = C & 0x1F;
  } else if (C >= 0xE0 && C <= 0xEF) {
    N = 3;
    Value = C & 0x0F;
  } else if (C >= 0xF0 && C <= 0xF4) {
    N = 4;
    Value = C & 0x07;
  } else {
    return false;
  }
  // Must come before the loop, which reads up to Pos + N - 1 without a check of its own.
  if (Pos + N > Text.size()) return false;
  for (size_t K = 1; K < N; ++K) {
    if ((B(Pos + K) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, grows to 0x82 and ends as
    // 0x20AC.
    Value = (Value << 6) | (B(Pos + K) & 0x3F);
  }
  // Overlong forms, surrogates and code points above U+10FFFF.
  if ((N == 3 && Value < 0x800) || (N == 4 && (Value < 0x10000 || Value > 0x10FFFF))) return false;
  if (Value >= 0xD800 && Value <= 0xDFFF) return false;
  CodePoint = Value;
  Length = N;
  return true;
}

// The caller must pass a valid code point, as nothing is checked here. U+00E9 takes the second
// branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

TCodePage::TCodePage(int32_t Number, const TUpperHalf& Upper) : FNumber(Number), FUpper(Upper) {
  // Pairs are added in ascending byte order, which the stable sort keeps among equal code points.
  // Undefined bytes are skipped, so code point 0 can only come from the ASCII half.
  for (size_t I = 0; I < FUpper.size(); ++I)
    if (FUpper[I] != 0) FReverse.emplace_back(FUpper[I], static_cast<uint8_t>(0x80 + I));
  // A code point held by two bytes converts to the lower one.
  std::stable_sort(FReverse.begin(), FReverse.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
}

const TCodePage* TCodePage::Find(int32_t Number) {
  for (const auto& Page : All())
    if (Page->Number() == Number) return Page.get();
  return nullptr;
}

const TCodePage& TCodePage::ForLocale(int32_t LocaleId) {
  // The result of Find is dereferenced unchecked, so both numbers must stay in the table.
  return *Find(LocaleId == kLocaleTurkish ? 1254 : 1252);
}

int32_t TCodePage::ParseNumber(std::string_view Text) {
  for (std::string_view Prefix : {"windows-", "cp"})
    if (StartsWithNoCase(Text, Prefix)) {
      Text.remove_prefix(Prefix.size());
      // At most one prefix is removed; "cpwindows-1252" still has letters left and gives 0.
      break;
    }
  // Five digits at most keep Number at or below 99999, so the multiplication below cannot
  // overflow.
  if (Text.empty() || Text.size() > 5) return 0;
  int32_t Number = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return 0;
    Number = Number * 10 + (C - '0');
  }
  return Find(Number) != nullptr ? Number : 0;
}

std::vector<int32_t> TCodePage::Numbers() {
  std::vector<int32_t> V;
  for (const auto& Page : All()) V.push_back(Page->Number());
  std::sort(V.begin(), V.end());
  return V;
}

std::string TCodePage::Name() const { return "Windows-" + std::to_string(FNumber); }

bool TCodePage::ToCodePoint(uint8_t Byte, char32_t& CodePoint) const {
  if (Byte < 0x80) {
    CodePoint = Byte;
    return true;
  }
  const char16_t C = FUpper[Byte - 0x80];
  if (C == 0) return false;
  CodePoint = C;
  return true;
}

bool TCodePage::FromCodePoint(char32_t CodePoint, uint8_t& Byte) const {
  if (CodePoint < 0x80) {
    Byte = static_cast<uint8_t>(CodePoint);
    return true;
  }
  // Finds the first entry not below CodePoint; among equal entries that is the one with the lowest
  // byte.
  const auto It = std::lower_bound(FReverse.begin(), FReverse.end(), CodePoint,
                                   [](const auto& Entry, char32_t C) { return Entry.first < C; });
  if (It == FReverse.end() || It->first != CodePoint) return false;
  Byte = It->second;
  return true;
}

bool TCodePage::FromUtf8(std::string_view Utf8, std::string& Out) const {
  Out.clear();
  // Each character yields one byte, so the output is never longer than the input.
  Out.reserve(Utf8.size());
  for (size_t I = 0; I < Utf8.size();) {
    char32_t C = 0;
    size_t N = 0;
    uint8_t Byte = 0;
    if (!DecodeUtf8(Utf8, I, C, N) || !FromCodePoint(C, Byte)) return false;
    Out += static_cast<char>(Byte);
    I += N;
  }
  return true;
}

bool TCodePage::ToUtf8(std::string_view Bytes, std::string& Out) const {
  Out.clear();
  Out.reserve(Bytes.size());
  for (const char B : Bytes) {
    char32_t C = 0;
    if (!ToCodePoint(static_cast<uint8_t>(B), C)) return false;
    AppendUtf8(Out, C);
  }
  return true;
}

std::string TCodePage::ToUtf8Shown(std::string_view Bytes) const {
  std::string Out;
  Out.reserve(Bytes.size());
  for (const char B : Bytes) {
    char32_t C = 0;
    if (ToCodePoint(static_cast<uint8_t>(B), C)) {
      AppendUtf8(Out, C);
    } else {
      char Buf[8];
      // The cast to uint8_t comes first because a signed char 0x81 would otherwise widen to
      // ffffff81. The escape takes four characters and a terminator, which fits Buf.
      std::snprintf(Buf, sizeof Buf, "\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(B)));
      Out += Buf;
    }
  }
  return Out;
}

bool TCodePage::FindUndefined(std::string_view Bytes, uint8_t& Byte) const {
  for (const char B : Bytes) {
    char32_t C = 0;
    if (!ToCodePoint(static_cast<uint8_t>(B), C)) {
      Byte = static_cast<uint8_t>(B);
      return true;
    }
  }
  return false;
}

}  // namespace sfs
