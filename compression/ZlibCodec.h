#pragma once
#ifndef SFS_INTERNAL
#error "compression internal header: include compression/Compress.h instead"
#endif
// Whole-buffer codecs over zlib (standard zlib streams with the Adler-32 trailer).

#include <cstdint>
#include <vector>

#include "platform/Exception.h"

namespace sfs {

inline constexpr const char* kZlibErrorText = "error";

class EZlibError : public Exception {
 public:
  using Exception::Exception;
};
class ECompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// Deflates InSize bytes at Level (0..9) into Out, which is replaced; OutSize
// is its length. Raises ECompressionError "error" on any negative library code
// (bad level, no memory); Out is then empty.
void ZlibCompressBuffer(const void* In, int32_t InSize, std::vector<uint8_t>& Out, int32_t Level,
                        int32_t& OutSize);

// Inflates one zlib stream into Out, which is replaced (its capacity is
// reused). OutEstimate > 0 is the expected size and also the most that may be
// produced: a stream that decodes to more fails. OutEstimate <= 0 means
// unknown; Out then grows by steps of InSize rounded up to 256 bytes.
// Raises EDecompressionError "error" on a damaged, cut-short or too long
// stream; Out is then empty. PastBound, when given, is set true for a stream
// that is too long.
void ZlibDecompressBuffer(const void* In, int32_t InSize, int32_t OutEstimate, int32_t& OutSize,
                          std::vector<uint8_t>& Out, bool* PastBound = nullptr);

}  // namespace sfs
