#pragma once
// Model memory of the PPM coder: one block cut into 12-byte units that are
// handed out in runs of 38 size classes. The exact points at which it runs out
// decide where the coder resets its model, so encoder and decoder must account
// for every unit in the same way.

#ifndef SFS_INTERNAL
#error "compression internal header: include compression/PpmCoder.h instead"
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/LittleEndian.h"
#include "platform/Memory.h"

namespace sfs {

inline constexpr uint32_t kPpmUnitSize = 12;
inline constexpr int kPpmClassCount = 38;
inline constexpr uint32_t kPpmMaxRunUnits = 128;
inline constexpr uint32_t kPpmReserveRuns = 128;
// The reserve: the first 128 runs of 128 units, kept back until the first exhaustion.
inline constexpr uint32_t kPpmReserveBytes = kPpmReserveRuns * kPpmMaxRunUnits * kPpmUnitSize;
inline constexpr int32_t kPpmMinMemoryMB = 1;
inline constexpr int32_t kPpmMaxMemoryMB = 256;

// A reference is the heap offset plus this bias. The run at heap offset 0 is a
// real run, so the bias keeps every reference of a real record away from
// kPpmNone.
inline constexpr uint32_t kPpmRefBias = kPpmUnitSize;
inline constexpr uint32_t kPpmNone = 0;
// Readable bytes after the heap, so a search may look a few states past the end of an array.
inline constexpr uint32_t kPpmTailPadding = 64;

struct TPpmClassTables {
  std::array<uint8_t, kPpmClassCount> ClassUnits{};         // units of a run of each class
  std::array<uint8_t, kPpmMaxRunUnits + 1> UnitsClass{};    // [n]: smallest class holding n units
};

constexpr TPpmClassTables MakePpmClassTables() {
  TPpmClassTables T;
  uint32_t Units = 0;
  for (int C = 0; C < kPpmClassCount; ++C) {
    Units += C < 4 ? 1 : C < 8 ? 2 : C < 12 ? 3 : 4;
    T.ClassUnits[C] = static_cast<uint8_t>(Units);
  }
  int C = 0;
  for (uint32_t N = 1; N <= kPpmMaxRunUnits; ++N) {
    while (T.ClassUnits[C] < N) ++C;
    T.UnitsClass[N] = static_cast<uint8_t>(C);
  }
  return T;
}

inline constexpr TPpmClassTables kPpmClasses = MakePpmClassTables();
static_assert(kPpmClasses.ClassUnits[kPpmClassCount - 1] == kPpmMaxRunUnits);

struct TPpmFreeBlock {
  void operator()(uint8_t* P) const { FreeZeroed(P); }
};
using TPpmHeapBlock = std::unique_ptr<uint8_t, TPpmFreeBlock>;

class TPpmModelHeap {
 public:
  TPpmModelHeap() = default;
  TPpmModelHeap(const TPpmModelHeap&) = delete;
  TPpmModelHeap& operator=(const TPpmModelHeap&) = delete;
  ~TPpmModelHeap() { Close(); }

  // Makes a heap of MemoryMB MiB (1 to 256) ready. A heap of the same size that
  // this object or this thread held before is used again without clearing it:
  // the coder reads no byte it has not written since the last ResetAllocator.
  // Returns false for a size out of range or when the memory cannot be had.
  // ResetAllocator must follow before any unit is taken.
  bool Open(int32_t MemoryMB);
  // Hands the block back to this thread's cache (one block per thread).
  void Close();
  // Frees the block this thread keeps for the next Open.
  static void ReleaseThreadCache();

  // All lists empty, the reserve back, the marks at both ends of the unit area.
  void ResetAllocator();

  // A run of the class for N units (1 to 128), or kPpmNone when exhausted.
  uint32_t TakeUnits(uint32_t N) {
    const uint32_t C = kPpmClasses.UnitsClass[N];
    if (FFreeLists[C] != kPpmNone) return Pop(C);
    const uint32_t Bytes = kPpmUnitSize * kPpmClasses.ClassUnits[C];
    if (FHighMark - FLowMark >= Bytes) {
      const uint32_t R = FLowMark;
      FLowMark += Bytes;
      return R;
    }
    return TakeAfterExhaustion(C);
  }
  // One unit from the high end, else TakeUnits(1); kPpmNone when exhausted.
  uint32_t TakeContextUnit() {
    if (FHighMark != FLowMark) {
      FHighMark -= kPpmUnitSize;
      return FHighMark;
    }
    return TakeUnits(1);
  }
  // A run that holds N + 1 units (Run holds N); kPpmNone when exhausted, Run
  // then unchanged. When the class changes Run goes back to its free list.
  uint32_t GrowUnits(uint32_t Run, uint32_t N);
  // Shrinks Run from the class of OldN to that of NewN units; never fails.
  uint32_t CutUnits(uint32_t Run, uint32_t OldN, uint32_t NewN);
  // Gives a run of N units back.
  void ReturnUnits(uint32_t Run, uint32_t N) { Push(kPpmClasses.UnitsClass[N], Run); }

  // Address of a reference.
  uint8_t* At(uint32_t Ref) const { return FBase + Ref; }
  uint8_t* Base() const { return FBase; }
  uint32_t HeapSize() const { return FHeapSize; }

  // Inspection, for tests: references of the start of the heap, the marks, the lists.
  uint32_t HeapStart() const { return kPpmRefBias; }
  uint32_t LowMark() const { return FLowMark; }
  uint32_t HighMark() const { return FHighMark; }
  bool ReserveArea() const { return FReserveArea; }
  uint32_t FreeListHead(int Class) const { return FFreeLists[Class]; }
  uint32_t NextFree(uint32_t Run) const { return GetLE32(At(Run)); }
  // True once the run at heap offset 0 was handed out since the last ResetAllocator.
  bool OffsetZeroRunTaken() const { return FOffsetZeroTaken; }

 private:
  void Push(uint32_t Class, uint32_t Run) {
    PutLE32(At(Run), FFreeLists[Class]);
    FFreeLists[Class] = Run;
  }
  uint32_t Pop(uint32_t Class) {
    const uint32_t R = FFreeLists[Class];
    FFreeLists[Class] = GetLE32(At(R));
    FOffsetZeroTaken |= R == kPpmRefBias;
    return R;
  }
  void Split(uint32_t Run, uint32_t FromClass, uint32_t ToClass);
  uint32_t TakeAfterExhaustion(uint32_t Class);

  TPpmHeapBlock FBuffer;
  uint8_t* FBase = nullptr;
  uint32_t FHeapSize = 0;
  uint32_t FLowMark = 0;
  uint32_t FHighMark = 0;
  bool FReserveArea = false;
  bool FOffsetZeroTaken = false;
  std::array<uint32_t, kPpmClassCount> FFreeLists{};
};

}  // namespace sfs
