#pragma once
#ifndef SFS_INTERNAL
#error "compression internal header: include compression/Compress.h instead"
#endif
// Whole-buffer codecs over libbz2 (standard bzip2 streams).

#include <cstdint>
#include <vector>

#include "platform/Exception.h"

namespace sfs {

// "error %d" with the library's code; "Compression Error %d" for its internal errors.
inline constexpr const char* kBZip2ErrorPrefix = "error ";
inline constexpr const char* kBZip2InternalErrorPrefix = "Compression Error ";

class EBZip2Error : public Exception {
 public:
  using Exception::Exception;
};
class EBZCompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};

// Compresses InSize bytes with BlockSize100k (1..9), verbosity 0 and the
// default work factor into Out, which is replaced; OutSize is its length.
// Raises EBZCompressionError "error <code>" on a negative library code; Out
// is then empty.
void BZip2CompressBuffer(const void* In, int32_t InSize, std::vector<uint8_t>& Out, int32_t BlockSize100k,
                         int32_t& OutSize);

// Decompresses one bzip2 stream into Out, which is replaced (its capacity is
// reused). OutEstimate > 0 is the expected size and also the most that may be
// produced; OutEstimate <= 0 means unknown (growth by InSize rounded up to 256).
// Raises EBZDecompressionError "error <code>" on a negative library code, with
// the library's codes -7 (unexpected end) when the stream is cut short and -8
// (output full) when it would decode to more than OutEstimate; Out is then empty.
// PastBound, when given, is set true in the last case.
void BZip2DecompressBuffer(const void* In, int32_t InSize, int32_t OutEstimate, int32_t& OutSize,
                           std::vector<uint8_t>& Out, bool* PastBound = nullptr);

// The library's internal-error hook: raises EBZip2Error "Compression Error <code>".
[[noreturn]] void BZip2InternalError(int ErrorCode);

}  // namespace sfs
