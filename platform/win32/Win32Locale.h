#pragma once
// The locale services of Windows: the user's default locale
// (GetUserDefaultLCID), string comparison under a locale (CompareStringA) and
// upper-casing of one character (CharUpperBuffA, which follows the system's
// rules whatever the identifier). Bytes are characters of the ANSI code page.

#include <cstdint>
#include <string_view>

#include "platform/Locale.h"

namespace sfs {

class TWin32Locale final : public TLocaleService {
 public:
  explicit TWin32Locale(uint32_t Lcid) : FLcid(Lcid) {}
  int32_t LocaleId() const override { return static_cast<int32_t>(FLcid); }
  // Falls back to the order of byte values when Windows cannot compare
  // (an identifier it does not know).
  int32_t CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const override;
  uint8_t UpperChar(uint8_t C) const override;

 private:
  uint32_t FLcid;
};

}  // namespace sfs
