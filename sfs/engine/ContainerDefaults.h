#pragma once
// Container numbers that callers above the library need as well (the tool
// and the mount): public, unlike the other engine headers, and free of them.

#include <cstddef>
#include <cstdint>

namespace sfs {

// Page geometry of every container the library creates.
inline constexpr int32_t kDefaultPageSize = 4096;
inline constexpr int32_t kDefaultExtentPageCount = 8;
// Longest file or folder name: the directory record's 260-byte name field
// less its terminating zero.
inline constexpr size_t kMaxNameLength = 259;

}  // namespace sfs
