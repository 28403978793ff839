#include "platform/Memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace sfs {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kMapLimit = 64 << 10;  // blocks this large get a mapping of their own

// Sits just before every block: where its memory starts and, for a block of
// its own mapping, the mapping's length (0: from calloc).
struct alignas(16) THeader {
  void* Base;
  size_t MapLength;
};

size_t RoundUp(size_t N, size_t Unit) { return (N + Unit - 1) / Unit * Unit; }

void* WithHeader(void* Base, void* Block, size_t MapLength) {
  *(static_cast<THeader*>(Block) - 1) = THeader{Base, MapLength};
  return Block;
}

// A block of huge-page size or more gets a mapping of its own, the block
// starting on a huge-page boundary, so that every one of its pages can be a
// huge page: one fault, and one entry for the processor to cache, for each
// two megabytes instead of 512.
void* MapHugeAligned(size_t Bytes) {
  const size_t Span = RoundUp(Bytes, kHugePage);
  if (Span < Bytes || Span > SIZE_MAX - kHugePage) return nullptr;
  const size_t Length = Span + kHugePage;  // room to align, the header in the page before
  void* Base = ::mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) return nullptr;
  const auto At = reinterpret_cast<uintptr_t>(Base);
  auto* Block = reinterpret_cast<void*>((At + sizeof(THeader) + kHugePage - 1) & ~(kHugePage - 1));
  // A hint: where the system has no huge pages to give, small ones come.
  ::madvise(Block, Span, MADV_HUGEPAGE);
  return WithHeader(Base, Block, Length);
}

// Fresh zero pages, faulted in as they are touched; calloc would clear a
// block that its heap reuses, all of it and at once.
void* Map(size_t Bytes) {
  const size_t Length = RoundUp(Bytes + sizeof(THeader), kPage);
  void* Base = ::mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) return nullptr;
  return WithHeader(Base, static_cast<THeader*>(Base) + 1, Length);
}

}  // namespace

void* AllocateZeroed(size_t Bytes) {
  if (Bytes >= kHugePage) return MapHugeAligned(Bytes);
  if (Bytes >= kMapLimit) return Map(Bytes);
  void* Base = std::calloc(1, Bytes + sizeof(THeader));
  if (Base == nullptr) return nullptr;
  return WithHeader(Base, static_cast<THeader*>(Base) + 1, 0);
}

void* AllocateZeroedForFill(size_t Bytes, size_t FillBytes) {
  void* P = AllocateZeroed(Bytes);
#ifdef MADV_POPULATE_WRITE
  FillBytes = std::min(FillBytes, Bytes);
  // Whole pages only, and for a mapped block whole huge pages.
  const auto From = RoundUp(reinterpret_cast<uintptr_t>(P), kPage);
  const uintptr_t End = reinterpret_cast<uintptr_t>(P) + FillBytes;
  const uintptr_t To = Bytes >= kHugePage ? From + RoundUp(End - From, kHugePage) : End & ~(kPage - 1);
  // A hint too: older kernels refuse it, and the pages then come on first touch.
  if (P != nullptr && To > From) ::madvise(reinterpret_cast<void*>(From), To - From, MADV_POPULATE_WRITE);
#else
  (void)FillBytes;
#endif
  return P;
}

void FreeZeroed(void* P) {
  if (P == nullptr) return;
  const THeader Header = *(static_cast<THeader*>(P) - 1);
  if (Header.MapLength != 0)
    ::munmap(Header.Base, Header.MapLength);
  else
    std::free(Header.Base);
}

}  // namespace sfs
