#pragma once
// Large zero-filled allocations for data held whole in memory (the
// directory of a container with a million entries takes half a gigabyte).

#include <cstddef>
#include <cstdint>
#include <new>

namespace sfs {

// Bytes zero-filled bytes (null when they cannot be had); blocks of 2 MiB
// and more come as fresh zero pages of their own mapping, aligned so that
// the system can back them with huge pages: filling them then costs one page
// fault per 2 MiB. Release with FreeZeroed.
void* AllocateZeroed(size_t Bytes);
// As AllocateZeroed, for a block whose first FillBytes are about to be
// written: those pages are made present in one request rather than one fault
// at a time, which costs far more where page faults are dear (virtual
// machines).
void* AllocateZeroedForFill(size_t Bytes, size_t FillBytes = SIZE_MAX);
void FreeZeroed(void* P);

// Deleter for a std::unique_ptr over a block from AllocateZeroed.
struct TFreeZeroed {
  void operator()(void* P) const { FreeZeroed(P); }
};

// For containers that grow large (a directory's name store): their storage
// comes from AllocateZeroed, so huge pages where the system allows.
template <class T>
struct TZeroedAllocator {
  using value_type = T;
  TZeroedAllocator() = default;
  template <class U>
  explicit TZeroedAllocator(const TZeroedAllocator<U>&) {}
  T* allocate(size_t N) {
    if (N > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* P = AllocateZeroed(N * sizeof(T));
    if (P == nullptr) throw std::bad_alloc();
    return static_cast<T*>(P);
  }
  void deallocate(T* P, size_t) { FreeZeroed(P); }
  friend bool operator==(const TZeroedAllocator&, const TZeroedAllocator&) { return true; }
};

}  // namespace sfs
