/*
 * Moves whole buffers between file descriptors, looping over read and write so that short
 * transfers and interruptions stay hidden from callers.
 */
#include "tools/sfs/Io.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sfs::cli {

bool WriteAll(int Fd, const void* Data, size_t Size) {
  const char* P = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t N = ::write(Fd, P, Size);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (N == 0) return false;
    P += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

int CopyAll(int In, int Out) {
  std::vector<char> Buffer(1 << 16);
  for (;;) {
    const ssize_t N = ::read(In, Buffer.data(), Buffer.size());
    if (N < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (N == 0) return 0;
    // A write that returns 0 sets no errno; clearing it first reports EIO instead of a stale code.
    errno = 0;
    if (!WriteAll(Out, Buffer.data(), static_cast<size_t>(N))) return errno != 0 ? errno : EIO;
  }
}

}  // namespace sfs::cli
