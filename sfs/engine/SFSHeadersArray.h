#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Block table of the compressed block stream: 16-byte block headers, each
// with the signed 64-bit stream offset of its block.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sfs/engine/IntegerArray.h"

namespace sfs {

inline constexpr size_t kHeaderBytesSize = 16;
using THeaderBytes = std::array<uint8_t, kHeaderBytesSize>;

class TSFSHeadersArray {
 public:
  // Empty, with FGrowDelta 100, FShrinkDelta 100, FMaxDelta 10000.
  TSFSHeadersArray();
  ~TSFSHeadersArray() { SetSize(0); }

  TSFSHeadersArray(const TSFSHeadersArray&) = delete;
  TSFSHeadersArray& operator=(const TSFSHeadersArray&) = delete;

  // Sizes both parallel arrays by the shared growth rule.
  void SetSize(int32_t N);
  void Add(const THeaderBytes& Header, int64_t Offset);

  int32_t ItemCount() const { return FItemCount; }
  THeaderBytes& Header(int32_t I) { return FHeaders[static_cast<size_t>(I)]; }
  const THeaderBytes& Header(int32_t I) const { return FHeaders[static_cast<size_t>(I)]; }
  int64_t& Offset(int32_t I) { return FOffsets[static_cast<size_t>(I)]; }
  int64_t Offset(int32_t I) const { return FOffsets[static_cast<size_t>(I)]; }
  std::span<THeaderBytes> Headers() { return {FHeaders.data(), static_cast<size_t>(FItemCount)}; }
  std::span<int64_t> Offsets() { return {FOffsets.data(), static_cast<size_t>(FItemCount)}; }

  int32_t GrowDelta() const { return FGrowth.FGrowDelta; }
  int32_t ShrinkDelta() const { return FGrowth.FShrinkDelta; }
  int32_t MaxDelta() const { return FGrowth.FMaxDelta; }
  int32_t Capacity() const { return FGrowth.FCapacity; }

 private:
  TArrayGrowth FGrowth{100, 100, 10000, 0};
  std::vector<THeaderBytes> FHeaders;  // both size() == FCapacity
  std::vector<int64_t> FOffsets;
  int32_t FItemCount = 0;
};

}  // namespace sfs
