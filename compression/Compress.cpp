/*
 * Turns a method byte into a codec with its settings through one table and runs that codec for a
 * block. Both directions look the method up, dispatch on the codec and turn exceptions and
 * impossible sizes into a false result. When decompressing, DestSize carries the expected size in
 * and the produced size out, so it is saved before a codec overwrites it. The PastBound flag
 * handed to the codecs tells a stream that runs past the expected size from other failures.
 */
#include "compression/Compress.h"

#include <array>
#include <cstring>

#include "compression/BZip2Codec.h"
#include "compression/PpmCoder.h"
#include "compression/ZlibCodec.h"

namespace sfs {

namespace {

enum class TCodec : uint8_t { Stored, Zlib, Ppm, BZip2, Invalid };

struct TMethodInfo {
  TCodec Codec;
  int32_t Level;     // zlib level or bzip2 block size (x 100 000 bytes)
  int32_t MemoryMB;  // PPM model memory
  int32_t Order;     // PPM order
  int32_t BlockSize;
};

constexpr int32_t k512K = 0x80000;
constexpr int32_t k1M = 0x100000;
constexpr int32_t k1M5 = 0x180000;

// Indexed by the method byte, so rows must keep their places. A count raised without a new row
// would leave a zeroed entry: Stored with block size 0.
constexpr std::array<TMethodInfo, kMethodCount> kMethods{{
    {TCodec::Stored, 0, 0, 0, k1M},  // 0
    {TCodec::Zlib, 1, 0, 0, k512K},  // 1
    {TCodec::Zlib, 5, 0, 0, k1M},    // 2
    {TCodec::Ppm, 0, 25, 5, k1M},    // 3
    {TCodec::Ppm, 0, 50, 13, k1M5},  // 4
    {TCodec::Zlib, 9, 0, 0, k1M5},   // 5
    {TCodec::Ppm, 0, 10, 3, k512K},  // 6
    {TCodec::BZip2, 2, 0, 0, k512K}, // 7
    {TCodec::BZip2, 6, 0, 0, k1M},   // 8
    {TCodec::BZip2, 9, 0, 0, k1M5},  // 9
}};

// Its block size of 1 MiB is what BlockSizeForMethod gives for methods of 10 and up.
constexpr TMethodInfo kInvalidMethod{TCodec::Invalid, 0, 0, 0, k1M};

const TMethodInfo& MethodInfo(uint8_t Method) { return Method < kMethodCount ? kMethods[Method] : kInvalidMethod; }

// Size must not be negative; at zero nothing is read, so Source may be null.
void CopyInto(const void* Source, int32_t Size, std::vector<uint8_t>& Dest) {
  Dest.resize(static_cast<size_t>(Size));
  if (Size > 0) std::memcpy(Dest.data(), Source, static_cast<size_t>(Size));
}

}  // namespace

int32_t BlockSizeForMethod(uint8_t Method) { return MethodInfo(Method).BlockSize; }

bool CompressBuffer(const void* Source, int32_t SourceSize, std::vector<uint8_t>& Dest, uint8_t Method,
                    int32_t& DestSize) {
  if (SourceSize <= 0) return false;
  DestSize = 0;
  const TMethodInfo& Info = MethodInfo(Method);
  if (Info.Codec == TCodec::Invalid || Source == nullptr) return false;
  try {
    switch (Info.Codec) {
      case TCodec::Stored:
        CopyInto(Source, SourceSize, Dest);
        DestSize = SourceSize;
        break;
      case TCodec::Zlib:
        ZlibCompressBuffer(Source, SourceSize, Dest, Info.Level, DestSize);
        break;
      case TCodec::BZip2:
        BZip2CompressBuffer(Source, SourceSize, Dest, Info.Level, DestSize);
        break;
      case TCodec::Ppm: {
        // Leaves room for slight growth: 1000 bytes get 1000 + 50 + 50 = 1100. Output that needs
        // more makes PpmCompress return 0, and the call ends in false.
        int64_t Capacity = int64_t{SourceSize} + SourceSize / 20 + 50;
        if (Capacity > INT32_MAX) return false;
        Dest.assign(static_cast<size_t>(Capacity), 0);
        DestSize = PpmCompress(static_cast<const uint8_t*>(Source), SourceSize, Dest.data(),
                               static_cast<int32_t>(Capacity), Info.MemoryMB, Info.Order);
        if (DestSize < 0 || DestSize > Capacity) DestSize = 0;
        Dest.resize(static_cast<size_t>(DestSize));
        break;
      }
      case TCodec::Invalid:
        return false;
    }
  } catch (...) {
    // The codec may have stored a size before it threw.
    DestSize = 0;
    return false;
  }
  return DestSize > 0;
}

bool DecompressBuffer(const void* Source, int32_t SourceSize, std::vector<uint8_t>& Dest, uint8_t Method,
                      int32_t& DestSize) {
  if (DestSize <= 0) return false;
  const TMethodInfo& Info = MethodInfo(Method);
  if (Info.Codec == TCodec::Invalid) return false;
  if (SourceSize < 0 || (Source == nullptr && SourceSize > 0)) return false;
  const int32_t Expected = DestSize;
  bool PastBound = false;
  // Decoding stops at the expected size; a longer stream is reported by its
  // size, one past the expected, for the caller to compare.
  auto Longer = [&] {
    Dest.clear();
    // Expected 100 reports 101. At INT32_MAX one more would overflow, so the size is 0 and the
    // result false.
    DestSize = Expected < INT32_MAX ? Expected + 1 : 0;
    return DestSize != 0;
  };
  try {
    switch (Info.Codec) {
      case TCodec::Stored:
        CopyInto(Source, SourceSize, Dest);
        DestSize = SourceSize;
        return true;
      case TCodec::Zlib:
        ZlibDecompressBuffer(Source, SourceSize, Expected, DestSize, Dest, &PastBound);
        return DestSize != 0;
      case TCodec::Ppm: {
        Dest.assign(static_cast<size_t>(Expected), 0);
        DestSize = SourceSize > 0 ? PpmDecompress(static_cast<const uint8_t*>(Source), SourceSize, Dest.data(),
                                                  Expected, &PastBound)
                                  : 0;
        // PPM returns 0 for a stream past the bound, so the flag has to be read before the size.
        if (PastBound) return Longer();
        if (DestSize < 0 || DestSize > Expected) DestSize = 0;
        Dest.resize(static_cast<size_t>(DestSize));
        return DestSize > 0;
      }
      case TCodec::BZip2:
        BZip2DecompressBuffer(Source, SourceSize, Expected, DestSize, Dest, &PastBound);
        return DestSize > 0;
      case TCodec::Invalid:
        break;
    }
  } catch (...) {
    // The bzip2 codec reports the bound by throwing after it set the flag.
    if (PastBound) return Longer();
    DestSize = 0;
    return false;
  }
  return false;
}

}  // namespace sfs
