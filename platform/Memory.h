#pragma once
// Large zero-filled allocations for data held whole in memory (the
// directory of a container with a million entries takes half a gigabyte).

#include <cstddef>

namespace sfs {

// Bytes zero-filled bytes (null when they cannot be had); large blocks come
// as fresh zero pages, backed by huge pages where the system allows, so
// filling them costs far fewer page faults. Release with FreeZeroed.
void* AllocateZeroed(size_t Bytes);
// As AllocateZeroed, for a block about to be written whole: its pages are
// made present in one request rather than one fault at a time, which costs
// far more where page faults are dear (virtual machines).
void* AllocateZeroedForFill(size_t Bytes);
void FreeZeroed(void* P);

// Deleter for a std::unique_ptr over a block from AllocateZeroed.
struct TFreeZeroed {
  void operator()(void* P) const { FreeZeroed(P); }
};

}  // namespace sfs
