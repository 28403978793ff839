#pragma once
// The context model and range coder behind PpmCompress and PpmDecompress. Each
// coding owns one TPpmModel, so codings on different threads never share state.

#ifndef SFS_INTERNAL
#error "compression internal header: include compression/PpmCoder.h instead"
#endif

#include <array>
#include <cstdint>
#include <vector>

#include "compression/PpmModelHeap.h"

namespace sfs {

inline constexpr int32_t kPpmMinOrder = 2;
inline constexpr int32_t kPpmMaxOrder = 16;
inline constexpr uint32_t kPpmStreamHeaderSize = 4;
inline constexpr uint32_t kPpmVariantLetter = 6;  // "G" - "A", bits 12-15 of the header word

// The header word for a maximum order (2 to 16) and model memory (1 to 256 MiB).
constexpr uint32_t PpmHeaderWord(int32_t Order, int32_t MemoryMB) {
  return static_cast<uint32_t>(Order - 1) | static_cast<uint32_t>(MemoryMB - 1) << 4 | kPpmVariantLetter << 12;
}

// What a coding saw, for tests. Filled only when a trace is passed.
struct TPpmTrace {
  struct TReset {
    uint32_t Symbol;          // index of the symbol whose learning ran out of memory
    bool ReserveReleased;     // the reserve had been released before the reset
    bool OffsetZeroRunTaken;  // the run at heap offset 0 had been handed out before the reset
  };
  std::vector<TReset> Resets;
  uint32_t RootEstimatorCodings = 0;       // codings after an escape served by the root estimator
  uint32_t RootEstimatorAboveOrder0 = 0;   // ... of those, in a full context longer than order 0
  bool EndSkippedOrder0 = false;           // the end came out of a full context, order 0 skipped
  int FillHeap = -1;                       // 0..255: fill the heap with this byte before coding
};

inline constexpr int64_t kPpmPastCapacity = -2;

class TPpmModel {
 public:
  // Order 2 to 16; Heap opened. Trace may be null.
  TPpmModel(TPpmModelHeap& Heap, int32_t Order, TPpmTrace* Trace);

  // Codes Source and the end mark into Out (room for OutCapacity bytes).
  // Returns the bytes written, or -1 when they would not fit.
  int64_t Encode(const uint8_t* Source, uint32_t SourceSize, uint8_t* Out, uint32_t OutCapacity);
  // Decodes the range coder bytes In into Dest. Returns the symbols decoded,
  // kPpmPastCapacity when a symbol beyond DestCapacity would be decoded, or -1
  // for a stream that cannot be decoded.
  int64_t Decode(const uint8_t* In, uint32_t InSize, uint8_t* Dest, uint32_t DestCapacity);

 private:
  struct TEstimator {
    uint16_t Sum = 0;
    uint8_t Shift = 0;
    uint8_t Period = 0;
  };

  template <class TCoder>
  bool Run(TCoder& Coder, const uint8_t* Source, uint32_t SourceSize, uint8_t* Dest, uint32_t DestCapacity,
           uint32_t& Symbols);
  template <class TCoder>
  void CodeBinary(TCoder& Coder, uint32_t Symbol);
  template <class TCoder>
  bool CodeFirst(TCoder& Coder, uint32_t Symbol);
  template <class TCoder>
  bool CodeAfterEscape(TCoder& Coder, uint32_t Symbol);

  void ResetModel();
  void ResetAfterExhaustion();
  void HalveFrequencies(uint32_t Context);
  void LearnSymbol();
  bool BuildChildren(int Skip, uint32_t P1);
  uint32_t FindState(uint32_t Context, uint32_t Symbol) const;
  void Exclude(uint32_t Symbol) { FOpen[Symbol] = 0; }
  void EndExclusion() { FOpen.fill(0xFF); }

  TPpmModelHeap& FHeap;
  uint8_t* FBase;
  TPpmTrace* FTrace;
  uint32_t FModelOrder;

  uint32_t FCurrentContext = kPpmNone;
  uint32_t FTopContext = kPpmNone;
  uint32_t FPendingContext = kPpmNone;
  uint32_t FMatchedState = kPpmNone;
  uint32_t FMaskedCount = 0;
  uint32_t FNewContextEscape = 0;
  uint32_t FFallCount = 0;
  uint32_t FLastHit = 0;
  bool FBroken = false;
  bool FPastCapacity = false;  // decoding stopped at the capacity with symbols left        // a model invariant failed: the coding fails instead of reading wild
  uint32_t FSymbolIndex = 0;   // for the trace
  // Symbol exclusion: a symbol is excluded from the escape that passes it until
  // a symbol is coded after an escape (or the model is reset). FOpen[s] is 0xFF
  // for a symbol that takes part and 0 for an excluded one, so sums can mask
  // frequencies without branches.
  std::array<uint8_t, 256> FOpen;
  uint16_t FBinaryProbabilities[128][16]{};
  TEstimator FEscapeEstimators[43][8]{};
  TEstimator FRootEscapeEstimator{};
};

// PpmCompress and PpmDecompress with a trace (may be null).
int32_t PpmCompressTraced(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                          int32_t MemoryMB, int32_t Order, TPpmTrace* Trace);
int32_t PpmDecompressTraced(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                            TPpmTrace* Trace, bool* PastCapacity = nullptr);

}  // namespace sfs
