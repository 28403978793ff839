#pragma once
// Whole writes to a file descriptor.

#include <cstddef>
#include <string_view>

namespace sfs::cli {

// Writes all Size bytes, retrying after interruptions and short writes.
// False when the descriptor refuses (errno tells why).
bool WriteAll(int Fd, const void* Data, size_t Size);
inline bool WriteAll(int Fd, std::string_view Text) { return WriteAll(Fd, Text.data(), Text.size()); }
// Copies what In holds from its position on to Out: 0, or the errno of the
// read or write that failed (ENOSPC for a full disk).
int CopyAll(int In, int Out);

}  // namespace sfs::cli
