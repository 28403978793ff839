#pragma once
// Locale services: the user's locale, single-character comparison and
// upper-casing of single-byte text.
//
// On Linux the user's locale is named by the first non-empty one of LC_ALL,
// LC_COLLATE and LANG. A Turkish name ("tr", "tr_TR", "tr_TR.UTF-8",
// "tr@...", "tr-TR") is identifier 1055; every other locale, "C" and "POSIX"
// included, is identifier 127 and uses the fixed byte order below. On Windows
// the user's locale is the system's own (win32/Win32Locale.h).
//
// The fixed order of the 256 byte values, read as Windows-1252 characters:
//   1. the zero byte, the blank, the control characters 0x01..0x1F, then
//      0x21..0x40 (punctuation, digits, "@") in code order;
//   2. the letters a..z; for each letter its lower-case form directly
//      followed by its upper-case form, then the accented forms of that
//      letter, again each lower-case form directly before its upper-case form:
//        a A  à À á Á â Â ã Ã ä Ä å Å æ Æ      c C  ç Ç       d D  ð Ð
//        e E  è È é É ê Ê ë Ë                   f F  ƒ         i I  ì Ì í Í î Î ï Ï
//        n N  ñ Ñ                               o O  ò Ò ó Ó ô Ô õ Õ ö Ö ø Ø œ Œ
//        s S  š Š ß                             t T  þ Þ       u U  ù Ù ú Ú û Û ü Ü
//        y Y  ý Ý ÿ Ÿ                           z Z  ž Ž
//      (ƒ and ß have no upper-case form and stand alone);
//   3. every remaining byte value in code order.
// Upper-casing maps each lower-case letter of step 2 to the upper-case form
// that follows it and every other byte to itself. The order is a permutation
// of 0..255 with the zero byte first, so every character has its own rank.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sfs {

inline constexpr int32_t kLocaleTurkish = 1055;
inline constexpr int32_t kLocaleInvariant = 127;

// First non-empty value of LC_ALL, LC_COLLATE, LANG; "C" when none is set.
std::string UserLocaleName();
// 1055 for a Turkish locale name, 127 for any other.
int32_t LocaleIdFromName(std::string_view Name);

class TLocaleService {
 public:
  virtual ~TLocaleService() = default;
  virtual int32_t LocaleId() const = 0;
  // Orders two byte strings under the locale: negative, 0 or positive. All
  // bytes of the views take part (zero bytes included).
  virtual int32_t CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const = 0;
  // The upper-case form of one character.
  virtual uint8_t UpperChar(uint8_t C) const = 0;
};

// The fixed byte order (above) under a chosen identifier. Strings compare
// position by position by rank (by the rank of the upper-case form when
// ignoring case); a string that ends first sorts first.
class TByteOrderLocale final : public TLocaleService {
 public:
  explicit TByteOrderLocale(int32_t LocaleId) : FLocaleId(LocaleId) {}
  int32_t LocaleId() const override { return FLocaleId; }
  int32_t CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const override;
  uint8_t UpperChar(uint8_t C) const override;

  // The byte values in rank order (first entry has rank 0).
  static const std::array<uint8_t, 256>& Order();

 private:
  int32_t FLocaleId;
};

// The service for the user's locale, made on first use: from the environment
// on Linux (UserLocale.cpp), from the system on Windows. Identifier 1055 tells
// the name comparison to use its built-in Turkish tables; the service's own
// order then stands in only where those are not used.
const TLocaleService& UserLocale();

}  // namespace sfs
