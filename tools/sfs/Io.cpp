#include "tools/sfs/Io.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace sfs::cli
