#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// The 512-byte directory record of a file or folder, and the record and path
// helpers shared by the directory array, the directory manager and the
// container object.
//
// Layout, little-endian, signed integers:
//   0 FirstMapPageNo i32 | 4 Size i64 | 12 CreationTime i64 | 20 LastWriteTime i64 |
//   28 LastAccessTime i64 | 36 Attributes i32 | 40 ParentID i32 | 44 reserved 4 |
//   48 PasswordRecord 172 | 220 IsDirectory u8 | 221 Deleted u8 | 222 HasPassword u8 |
//   223 reserved 1 | 224 Name 260 (zero-terminated) | 484 reserved 28

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/PasswordRecord.h"
#include "platform/LittleEndian.h"
#include "sfs/engine/ContainerDefaults.h"

namespace sfs {

inline constexpr size_t kDirRecordSize = 512;
inline constexpr size_t kDirNameSize = 260;
inline constexpr size_t kDirNameMaxLength = kMaxNameLength;
static_assert(kDirNameSize == kMaxNameLength + 1, "the name field holds the longest name and its zero");

inline constexpr size_t kDirFirstMapPageNoOffset = 0;
inline constexpr size_t kDirSizeOffset = 4;
inline constexpr size_t kDirCreationTimeOffset = 12;
inline constexpr size_t kDirLastWriteTimeOffset = 20;
inline constexpr size_t kDirLastAccessTimeOffset = 28;
inline constexpr size_t kDirAttributesOffset = 36;
inline constexpr size_t kDirParentIDOffset = 40;
inline constexpr size_t kDirReserved44Offset = 44;
inline constexpr size_t kDirPasswordRecordOffset = 48;
inline constexpr size_t kDirIsDirectoryOffset = 220;
inline constexpr size_t kDirDeletedOffset = 221;
inline constexpr size_t kDirHasPasswordOffset = 222;
inline constexpr size_t kDirReserved223Offset = 223;
inline constexpr size_t kDirNameOffset = 224;
inline constexpr size_t kDirReserved484Offset = 484;

struct TDirRecord {
  int32_t FirstMapPageNo = 0;
  int64_t Size = 0;
  int64_t CreationTime = 0;
  int64_t LastWriteTime = 0;
  int64_t LastAccessTime = 0;
  int32_t Attributes = 0;
  int32_t ParentID = 0;
  std::array<uint8_t, 4> Reserved44{};
  TPasswordRecord PasswordRecord{};
  uint8_t IsDirectory = 0;
  uint8_t Deleted = 0;
  uint8_t HasPassword = 0;
  uint8_t Reserved223 = 0;
  std::array<char, kDirNameSize> Name{};
  std::array<uint8_t, 28> Reserved484{};
};

// Reads the fixed fields of the record stored at P (every field but the
// name, the password record and the reserved bytes) into R: a TDirRecord or
// anything with members of the same names.
template <class T>
void DecodeDirRecordFields(const uint8_t* P, T& R) {
  R.FirstMapPageNo = GetLEInt32(P + kDirFirstMapPageNoOffset);
  R.Size = GetLEInt64(P + kDirSizeOffset);
  R.CreationTime = GetLEInt64(P + kDirCreationTimeOffset);
  R.LastWriteTime = GetLEInt64(P + kDirLastWriteTimeOffset);
  R.LastAccessTime = GetLEInt64(P + kDirLastAccessTimeOffset);
  R.Attributes = GetLEInt32(P + kDirAttributesOffset);
  R.ParentID = GetLEInt32(P + kDirParentIDOffset);
  R.IsDirectory = P[kDirIsDirectoryOffset];
  R.Deleted = P[kDirDeletedOffset];
  R.HasPassword = P[kDirHasPasswordOffset];
}

// Writes the 512 stored bytes of R.
void EncodeDirRecord(const TDirRecord& R, std::span<uint8_t, kDirRecordSize> Out);
// Reads a record from the first 512 bytes of In; false (R untouched) when In
// is shorter. Reserved bytes are kept as read.
bool DecodeDirRecord(std::span<const uint8_t> In, TDirRecord& R);

// All 512 bytes zero.
void ClearRecord(TDirRecord& R);
// Stores the first 259 characters of Name (up to an embedded zero byte) and
// a terminating zero; the rest of the field becomes zero too.
void SetRecordName(TDirRecord& R, std::string_view Name);
// The stored name: up to its zero byte, at most the 260 bytes of the field
// (a damaged record may lack the terminator).
std::string_view RecordName(const TDirRecord& R);
// The whole name field, zero bytes included: CompareNames stops at the first
// zero itself, so comparisons need not measure the name first.
inline std::string_view RecordNameField(const TDirRecord& R) { return {R.Name.data(), kDirNameSize}; }

// The current time as a UTC file time at two-second resolution: the local
// time of the clock (platform/Clock.h) cut to its DOS date and time, taken
// back to UTC with the offset in force now. Outside the DOS range
// (1980..2107) the UTC time is cut to two seconds instead.
int64_t NowFileTime();

// True for "/" and "\".
inline bool IsPathSeparator(char C) { return C == '/' || C == '\\'; }

// Splits Path at its last "/" or "\" that is not its last character. Folder
// gets the text before it ("\" when it is the first character), Name the text
// after it without a trailing separator. False (outputs untouched) for an
// empty path or one without such a separator: "abc", "abc/", "/".
bool SplitPath(std::string_view Path, std::string& Folder, std::string& Name);

// Path without one trailing "/" or "\", so that "docs\" names the same
// thing as "docs"; a path that is only a separator is returned unchanged.
std::string_view ExcludeTrailingSeparator(std::string_view Path);

// Wildcard match of Name against Mask, byte by byte: "*" any run of
// characters, "?" one character, and the mask "*.*" everything. With
// IgnoreCase two characters also match when they differ by exactly 32 and
// their bitwise AND is above 64. Runs in O(|Name| x |Mask|) time at worst,
// without recursion.
bool MatchesMask(std::string_view Name, std::string_view Mask, bool IgnoreCase);

}  // namespace sfs
