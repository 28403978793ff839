#pragma once
// Whole writes to a file descriptor.

#include <cstddef>
#include <string_view>

namespace sfs::cli {

// Writes all Size bytes, retrying after interruptions and short writes.
// False when the descriptor refuses (errno tells why).
bool WriteAll(int Fd, const void* Data, size_t Size);
inline bool WriteAll(int Fd, std::string_view Text) { return WriteAll(Fd, Text.data(), Text.size()); }

}  // namespace sfs::cli
