#pragma once
// Which names may enter an archive. add, mkdir, the mount and the import
// all ask here, so an entry one of them makes can be reached, listed and
// extracted by every other, and the archive's own program reads its name in
// its code page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sfs {

class TCodePage;

// Longest name in UTF-8 bytes: what a Linux file system holds, and what a
// path built from the directory (each name cut to 255) still reaches.
inline constexpr size_t kMaxEntryNameBytes = 255;

enum class TNameRefusal : uint8_t {
  None,
  Empty,        // "", "." or ".."
  Separator,    // "/" or "\"
  Control,      // a control character (NUL and tab included)
  DriveLetter,  // "C:..." reads as a drive on the archive's own system
  TooLong,      // more than kMaxEntryNameBytes bytes of UTF-8
  CodePage,     // not UTF-8, or a character the code page cannot hold
};

// Checks one name (not a path) as the host gives it, in UTF-8, and on
// success gives its bytes in the archive's code page in Stored.
TNameRefusal CheckEntryName(std::string_view Utf8, const TCodePage& CodePage, std::string& Stored);
// Why a name is refused, as the end of a sentence about it: "its name
// contains a control character", "cannot be stored in the archive's code
// page Windows-1252". Empty for None.
std::string NameRefusalText(TNameRefusal Why, const TCodePage& CodePage);

}  // namespace sfs
