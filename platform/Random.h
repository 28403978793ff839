#pragma once
// The operating system's cryptographic random source.

#include <cstddef>

namespace sfs {

inline constexpr const char* kSystemRandomError = "System random source is not available";

// Fills Size bytes at Buffer from getrandom, or from /dev/urandom where the
// call does not exist; from BCryptGenRandom on Windows. Raises Exception
// kSystemRandomError when no source delivers; the buffer content is then
// unspecified. Never returns fewer bytes.
void SystemRandomBytes(void* Buffer, size_t Size);

}  // namespace sfs
