#pragma once
// The single-byte Windows code pages that names inside an archive are kept
// in. The archive's program stores a name as the bytes of its code page, so
// a host that speaks Unicode (UTF-8 here, UTF-16 on Windows) converts at its
// boundary and the bytes stay the same whichever system wrote them.
//
// Bytes 0x00..0x7F are ASCII in every code page; the upper half comes from
// platform/CodePageTables.inc (generated from glibc's charmaps). Conversion
// is exact: a character without a byte of its own is refused, never replaced
// by a look-alike.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sfs {

class TCodePage {
 public:
  // Code point of each byte 0x80..0xFF; 0 where the byte is undefined.
  using TUpperHalf = std::array<char16_t, 128>;

  TCodePage(int32_t Number, const TUpperHalf& Upper);

  // The code page with that number (1250..1258), or null.
  static const TCodePage* Find(int32_t Number);
  // The code page of a name order: 1254 for the Turkish locale (1055),
  // 1252 for every other.
  static const TCodePage& ForLocale(int32_t LocaleId);
  // "1252", "cp1252" or "windows-1252" (any case) to 1252; 0 when it names
  // no supported code page.
  static int32_t ParseNumber(std::string_view Text);
  // The supported numbers, ascending.
  static std::vector<int32_t> Numbers();

  int32_t Number() const { return FNumber; }
  // "Windows-1252".
  std::string Name() const;

  // The code point of Byte; false when the code page leaves it undefined.
  bool ToCodePoint(uint8_t Byte, char32_t& CodePoint) const;
  // The byte of CodePoint; false when the code page has none.
  bool FromCodePoint(char32_t CodePoint, uint8_t& Byte) const;

  // UTF-8 to code-page bytes. False (Out unspecified) when Utf8 is not valid
  // UTF-8 or holds a character the code page cannot hold.
  bool FromUtf8(std::string_view Utf8, std::string& Out) const;
  // Code-page bytes to UTF-8. False (Out unspecified) when a byte is undefined.
  bool ToUtf8(std::string_view Bytes, std::string& Out) const;
  // The same for showing a name: an undefined byte becomes the text "\x81".
  std::string ToUtf8Shown(std::string_view Bytes) const;
  // The first byte of Bytes that the code page leaves undefined; false when none.
  bool FindUndefined(std::string_view Bytes, uint8_t& Byte) const;

 private:
  int32_t FNumber;
  TUpperHalf FUpper;
  std::vector<std::pair<char32_t, uint8_t>> FReverse;  // sorted by code point
};

// Decodes one UTF-8 character at Text[Pos]: its code point and length.
// False for an invalid, overlong or surrogate sequence or one past U+10FFFF.
bool DecodeUtf8(std::string_view Text, size_t Pos, char32_t& CodePoint, size_t& Length);
void AppendUtf8(std::string& Out, char32_t CodePoint);

}  // namespace sfs
