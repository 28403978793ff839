// Large zero-filled blocks from VirtualAlloc: fresh zero pages, faulted in as
// they are touched. Large pages are left out: Windows gives them only to
// accounts holding the right to lock memory, and never pages them out.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "platform/Memory.h"

namespace sfs {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kMapLimit = 64 << 10;  // blocks this large get an allocation of their own

// Sits just before every block: where its memory starts and whether it came
// from VirtualAlloc (false: from calloc).
struct alignas(16) THeader {
  void* Base;
  size_t Virtual;
};

void* WithHeader(void* Base, size_t Virtual) {
  auto* Header = static_cast<THeader*>(Base);
  *Header = THeader{Base, Virtual};
  return Header + 1;
}

size_t RoundUp(size_t N, size_t Unit) { return (N + Unit - 1) / Unit * Unit; }

// Blocks of 2 MiB and more start on a 2 MiB boundary, as on Linux, where the
// system can then back them with huge pages: only the block and the page of
// its header are committed within the reserved span.
void* AllocateAligned(size_t Bytes) {
  const size_t Span = RoundUp(Bytes, kHugePage);
  if (Span < Bytes || Span > SIZE_MAX - kHugePage) return nullptr;
  auto* Base = static_cast<uint8_t*>(VirtualAlloc(nullptr, Span + kHugePage, MEM_RESERVE, PAGE_READWRITE));
  if (Base == nullptr) return nullptr;
  const auto At = reinterpret_cast<uintptr_t>(Base);
  auto* Block = reinterpret_cast<uint8_t*>((At + sizeof(THeader) + kHugePage - 1) & ~(kHugePage - 1));
  if (VirtualAlloc(Block - kPage, RoundUp(Bytes, kPage) + kPage, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(Base, 0, MEM_RELEASE);
    return nullptr;
  }
  *(reinterpret_cast<THeader*>(Block) - 1) = THeader{Base, 1};
  return Block;
}

}  // namespace

void* AllocateZeroed(size_t Bytes) {
  if (Bytes > SIZE_MAX - kPage) return nullptr;
  if (Bytes >= kHugePage) return AllocateAligned(Bytes);
  if (Bytes >= kMapLimit) {
    void* Base = VirtualAlloc(nullptr, Bytes + sizeof(THeader), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return Base == nullptr ? nullptr : WithHeader(Base, 1);
  }
  void* Base = std::calloc(1, Bytes + sizeof(THeader));
  return Base == nullptr ? nullptr : WithHeader(Base, 0);
}

// Pages come on first touch here: committed memory has no cheaper way in.
void* AllocateZeroedForFill(size_t Bytes, size_t) { return AllocateZeroed(Bytes); }

void FreeZeroed(void* P) {
  if (P == nullptr) return;
  const THeader Header = *(static_cast<THeader*>(P) - 1);
  if (Header.Virtual != 0)
    VirtualFree(Header.Base, 0, MEM_RELEASE);
  else
    std::free(Header.Base);
}

}  // namespace sfs
