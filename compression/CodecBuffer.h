#pragma once
// Sizes shared by the buffer codecs.
#ifndef SFS_INTERNAL
#error "compression internals: include compression/Compress.h instead"
#endif

#include <cstdint>
#include <limits>

namespace sfs::codec {

inline constexpr int64_t kMaxBuffer = std::numeric_limits<int32_t>::max();
// Step by which a compressor's output grows when the first guess was short.
inline constexpr int64_t kCompressGrowth = 256;

inline constexpr int64_t RoundUp256(int64_t N) { return (N + 255) & ~int64_t{255}; }

// First output guess of both compressors: InSize + 10 % + 12, rounded up to 256.
inline constexpr int64_t CompressGuess(int32_t InSize) { return RoundUp256(int64_t{InSize} + InSize / 10 + 12); }

// Growth step of both decompressors when the expected size is unknown.
inline constexpr int64_t DecompressIncrement(int32_t InSize) {
  int64_t N = RoundUp256(InSize);
  return N > 0 ? N : 256;
}

}  // namespace sfs::codec
