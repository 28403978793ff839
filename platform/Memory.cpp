#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace sfs {

namespace {
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
}  // namespace

void* AllocateZeroed(size_t Bytes) {
  void* P = std::calloc(1, Bytes);
  if (P != nullptr && Bytes >= 2 * kHugePage) {
    // Only the whole huge pages inside the block; a hint, so its result does not matter.
    const uintptr_t From = (reinterpret_cast<uintptr_t>(P) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t To = (reinterpret_cast<uintptr_t>(P) + Bytes) & ~(kHugePage - 1);
    if (To > From) ::madvise(reinterpret_cast<void*>(From), To - From, MADV_HUGEPAGE);
  }
  return P;
}

void* AllocateZeroedForFill(size_t Bytes) {
  void* P = AllocateZeroed(Bytes);
#ifdef MADV_POPULATE_WRITE
  const uintptr_t Page = 4096;
  const uintptr_t From = (reinterpret_cast<uintptr_t>(P) + Page - 1) & ~(Page - 1);
  const uintptr_t To = (reinterpret_cast<uintptr_t>(P) + Bytes) & ~(Page - 1);
  // A hint too: older kernels refuse it, and the pages then come on first touch.
  if (P != nullptr && To > From) ::madvise(reinterpret_cast<void*>(From), To - From, MADV_POPULATE_WRITE);
#endif
  return P;
}

void FreeZeroed(void* P) { std::free(P); }

}  // namespace sfs
