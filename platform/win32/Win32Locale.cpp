/*
 * Answers the locale queries through the ANSI calls of Windows, and hands out one shared instance
 * built for the user's default locale.
 */
#include "platform/win32/Win32Locale.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace sfs {

namespace {

// CompareStringA takes its lengths as int, so a longer text is compared by its first INT_MAX
// bytes.
int Length(std::string_view S) { return static_cast<int>(std::min<size_t>(S.size(), INT_MAX)); }

int32_t ByteOrder(std::string_view A, std::string_view B) {
  const int R = std::memcmp(A.data(), B.data(), std::min(A.size(), B.size()));
  if (R != 0) return R < 0 ? -1 : 1;
  return A.size() == B.size() ? 0 : A.size() < B.size() ? -1 : 1;
}

}  // namespace

int32_t TWin32Locale::CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const {
  const int R = CompareStringA(FLcid, IgnoreCase ? NORM_IGNORECASE : 0, A.data(), Length(A), B.data(), Length(B));
  if (R == 0) return ByteOrder(A, B);
  // The call answers 1, 2 or 3, so taking away CSTR_EQUAL (2) leaves -1, 0 or 1.
  return R - CSTR_EQUAL;
}

uint8_t TWin32Locale::UpperChar(uint8_t C) const {
  char Buffer[1] = {static_cast<char>(C)};
  CharUpperBuffA(Buffer, 1);
  return static_cast<uint8_t>(Buffer[0]);
}

const TLocaleService& UserLocale() {
  static const TWin32Locale Locale(GetUserDefaultLCID());
  return Locale;
}

}  // namespace sfs
