#include "compression/PpmModelHeap.h"

#include <new>
#include <utility>

#include "platform/Memory.h"

namespace sfs {

namespace {

// One block per thread survives between codings, so a coder that runs block
// after block neither maps nor clears its heap again.
struct TThreadHeapCache {
  TPpmHeapBlock Buffer;
  uint32_t HeapSize = 0;
};
thread_local TThreadHeapCache tCache;

// The model is read at random all over the block: large pages save most of the
// TLB misses, and a block of 2 MiB or more from AllocateZeroed may have them.
// Its pages come fresh and are never cleared: the coder reads only what it wrote.
TPpmHeapBlock AllocateBlock(uint32_t Bytes) {
  constexpr size_t kLargePage = 2u << 20;
  const size_t Rounded = (Bytes + kLargePage - 1) / kLargePage * kLargePage;
  return TPpmHeapBlock(static_cast<uint8_t*>(AllocateZeroed(Rounded)));
}

}  // namespace

bool TPpmModelHeap::Open(int32_t MemoryMB) {
  if (MemoryMB < kPpmMinMemoryMB || MemoryMB > kPpmMaxMemoryMB) return false;
  const uint32_t Size = static_cast<uint32_t>(MemoryMB) << 20;
  if (FBuffer && FHeapSize == Size) return true;
  Close();
  if (tCache.Buffer && tCache.HeapSize == Size) {
    FBuffer = std::move(tCache.Buffer);
  } else {
    ReleaseThreadCache();  // before the new block, so two never coexist
    FBuffer = AllocateBlock(Size + kPpmRefBias + kPpmTailPadding);
    if (!FBuffer) return false;
  }
  tCache.HeapSize = 0;
  FHeapSize = Size;
  FBase = FBuffer.get();
  return true;
}

void TPpmModelHeap::Close() {
  if (!FBuffer) return;
  tCache.Buffer = std::move(FBuffer);
  tCache.HeapSize = FHeapSize;
  FBase = nullptr;
  FHeapSize = 0;
}

void TPpmModelHeap::ReleaseThreadCache() {
  tCache.Buffer.reset();
  tCache.HeapSize = 0;
}

void TPpmModelHeap::ResetAllocator() {
  FFreeLists.fill(kPpmNone);
  FReserveArea = true;
  FOffsetZeroTaken = false;
  FLowMark = kPpmRefBias + kPpmReserveBytes;
  FHighMark = kPpmRefBias + kPpmUnitSize * (FHeapSize / kPpmUnitSize);
}

void TPpmModelHeap::Split(uint32_t Run, uint32_t FromClass, uint32_t ToClass) {
  uint32_t D = kPpmClasses.ClassUnits[FromClass] - kPpmClasses.ClassUnits[ToClass];
  uint32_t P = Run + kPpmUnitSize * kPpmClasses.ClassUnits[ToClass];
  uint32_t T = kPpmClasses.UnitsClass[D];
  if (kPpmClasses.ClassUnits[T] != D) {
    --T;
    Push(T, P);
    P += kPpmUnitSize * kPpmClasses.ClassUnits[T];
    D -= kPpmClasses.ClassUnits[T];
  }
  Push(kPpmClasses.UnitsClass[D], P);
}

uint32_t TPpmModelHeap::TakeAfterExhaustion(uint32_t Class) {
  if (FReserveArea) {
    // In address order, so the run at the highest address ends up at the head.
    constexpr uint32_t RunBytes = kPpmMaxRunUnits * kPpmUnitSize;
    for (uint32_t I = 0; I < kPpmReserveRuns; ++I) Push(kPpmClassCount - 1, kPpmRefBias + I * RunBytes);
    FReserveArea = false;
  }
  for (uint32_t J = Class + 1; J < static_cast<uint32_t>(kPpmClassCount); ++J) {
    if (FFreeLists[J] == kPpmNone) continue;
    const uint32_t R = Pop(J);
    Split(R, J, Class);
    return R;
  }
  return kPpmNone;
}

uint32_t TPpmModelHeap::GrowUnits(uint32_t Run, uint32_t N) {
  const uint32_t I0 = kPpmClasses.UnitsClass[N];
  if (I0 == kPpmClasses.UnitsClass[N + 1]) return Run;
  const uint32_t Q = TakeUnits(N + 1);
  if (Q == kPpmNone) return kPpmNone;
  std::memcpy(At(Q), At(Run), kPpmUnitSize * kPpmClasses.ClassUnits[I0]);
  Push(I0, Run);
  return Q;
}

uint32_t TPpmModelHeap::CutUnits(uint32_t Run, uint32_t OldN, uint32_t NewN) {
  const uint32_t I0 = kPpmClasses.UnitsClass[OldN];
  const uint32_t I1 = kPpmClasses.UnitsClass[NewN];
  if (I0 == I1) return Run;
  if (FFreeLists[I1] != kPpmNone) {
    const uint32_t Q = Pop(I1);
    std::memcpy(At(Q), At(Run), kPpmUnitSize * kPpmClasses.ClassUnits[I1]);
    Push(I0, Run);
    return Q;
  }
  Split(Run, I0, I1);
  return Run;
}

}  // namespace sfs
