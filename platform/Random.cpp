/*
 * Both helpers loop over partial reads, moving the pointer and lowering the remaining size, so a
 * normal return means a full buffer.
 */
#include "platform/Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/Exception.h"

namespace sfs {

namespace {

// Returns false when getrandom is not provided by the kernel.
bool FillFromGetrandom(uint8_t* P, size_t Size) {
  while (Size > 0) {
    ssize_t Got = ::getrandom(P, Size, 0);
    if (Got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return false;
      RaiseText(kSystemRandomError);
    }
    P += Got;
    Size -= static_cast<size_t>(Got);
  }
  return true;
}

void FillFromUrandom(uint8_t* P, size_t Size) {
  int Fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (Fd < 0) RaiseText(kSystemRandomError);
  while (Size > 0) {
    ssize_t Got = ::read(Fd, P, Size);
    if (Got < 0 && errno == EINTR) continue;
    // Zero counts as failure too: with no bytes delivered the loop would never advance. No object
    // owns the descriptor, so it is closed before the raise.
    if (Got <= 0) {
      ::close(Fd);
      RaiseText(kSystemRandomError);
    }
    P += Got;
    Size -= static_cast<size_t>(Got);
  }
  ::close(Fd);
}

}  // namespace

void SystemRandomBytes(void* Buffer, size_t Size) {
  if (Size == 0) return;
  auto* P = static_cast<uint8_t*>(Buffer);
  // Both get P and Size by value, so the fallback fills from the first byte.
  if (!FillFromGetrandom(P, Size)) FillFromUrandom(P, Size);
}

}  // namespace sfs
