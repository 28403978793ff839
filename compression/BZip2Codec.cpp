/*
 * Compresses and decompresses whole buffers in memory through libbz2's streaming calls, growing
 * the output vector while the stream runs. Both directions check the arguments, size Out, open a
 * stream, loop on the library call and trim Out to the bytes produced. The library's memory comes
 * from a pool owned by the calling thread, so areas released by one call can serve the next call
 * on that thread. Errors leave as exceptions with Out emptied, after a scope guard has closed any
 * open stream.
 */
#include "compression/BZip2Codec.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <cstddef>
#include <cstdint>

#include "compression/CodecBuffer.h"

namespace sfs {

namespace {

constexpr int kVerbosity = 0;
constexpr int kDefaultWorkFactor = 0;
// Passed as libbz2's small flag: 0 picks the faster decoder, which needs more memory.
constexpr int kLargeMemoryMode = 0;

// The codec's work areas (several MiB for the larger block sizes) are kept
// per thread and handed out again: fetching fresh ones from the system for
// every small file cost more than compressing it.
class TWorkAreas {
 public:
  ~TWorkAreas() {
    for (TSlot& S : FSlots) std::free(S.Base);
  }
  void* Take(size_t Size) {
    for (TSlot& S : FSlots) {
      // Only an exact size match is reused; clearing the slot marks the area as lent out.
      if (S.Base != nullptr && S.Size == Size) {
        void* Base = S.Base;
        S = TSlot{};
        return static_cast<char*>(Base) + kPrefix;
      }
    }
    if (Size > SIZE_MAX - kPrefix) return nullptr;
    void* Base = std::malloc(Size + kPrefix);
    if (Base == nullptr) return nullptr;
    *static_cast<size_t*>(Base) = Size;
    // The prefix equals the strictest standard alignment, so the address handed out is as aligned
    // as malloc's.
    return static_cast<char*>(Base) + kPrefix;
  }
  void Give(void* Address) {
    if (Address == nullptr) return;
    void* Base = static_cast<char*>(Address) - kPrefix;
    for (TSlot& S : FSlots) {
      if (S.Base == nullptr) {
        // The library passes back only an address, so the size comes from the prefix in front of
        // it.
        S = {Base, *static_cast<size_t*>(Base)};
        return;
      }
    }
    std::free(Base);
  }

 private:
  // Each area starts with its size, kept in front of what the codec sees.
  static constexpr size_t kPrefix = alignof(std::max_align_t);
  struct TSlot {
    void* Base = nullptr;
    size_t Size = 0;
  };
  std::array<TSlot, 8> FSlots{};
};

thread_local TWorkAreas WorkAreas;

void* BZip2Alloc(void*, int Items, int Size) {
  // A negative count would turn into a huge size_t; null makes the library report a memory error.
  if (Items < 0 || Size < 0) return nullptr;
  return WorkAreas.Take(static_cast<size_t>(Items) * static_cast<size_t>(Size));
}
void BZip2Free(void*, void* Address) { WorkAreas.Give(Address); }

[[noreturn]] void CompressFailed(int Code) { throw EBZCompressionError(kBZip2ErrorPrefix + std::to_string(Code)); }
[[noreturn]] void DecompressFailed(int Code) {
  throw EBZDecompressionError(kBZip2ErrorPrefix + std::to_string(Code));
}

// Create it only after a successful init: its destructor then closes the stream on return and on a
// throw alike.
struct TCompressEnd {
  bz_stream* S;
  ~TCompressEnd() { BZ2_bzCompressEnd(S); }
};
struct TDecompressEnd {
  bz_stream* S;
  ~TDecompressEnd() { BZ2_bzDecompressEnd(S); }
};

// libbz2 keeps the count in two 32-bit halves: high 1 and low 5 make 4294967301.
int64_t TotalOut(const bz_stream& S) {
  return static_cast<int64_t>((uint64_t{S.total_out_hi32} << 32) | S.total_out_lo32);
}

}  // namespace

void BZip2InternalError(int ErrorCode) { throw EBZip2Error(kBZip2InternalErrorPrefix + std::to_string(ErrorCode)); }

void BZip2CompressBuffer(const void* In, int32_t InSize, std::vector<uint8_t>& Out, int32_t BlockSize100k,
                         int32_t& OutSize) {
  Out.clear();
  OutSize = 0;
  if (InSize < 0 || (In == nullptr && InSize > 0)) CompressFailed(BZ_PARAM_ERROR);
  // InSize 1000 gives 1000 + 100 + 12 = 1112, rounded up to 1280.
  int64_t Capacity = codec::CompressGuess(InSize);
  if (Capacity > codec::kMaxBuffer) CompressFailed(BZ_MEM_ERROR);
  try {
    Out.resize(static_cast<size_t>(Capacity));
    bz_stream S{};
    S.bzalloc = BZip2Alloc;
    S.bzfree = BZip2Free;
    S.next_in = const_cast<char*>(static_cast<const char*>(In));
    S.avail_in = static_cast<unsigned>(InSize);
    S.next_out = reinterpret_cast<char*>(Out.data());
    S.avail_out = static_cast<unsigned>(Capacity);
    int Rc = BZ2_bzCompressInit(&S, BlockSize100k, kVerbosity, kDefaultWorkFactor);
    if (Rc != BZ_OK) CompressFailed(Rc);
    TCompressEnd End{&S};
    for (;;) {
      // The whole input is already attached, so every call asks to finish; a result other than the
      // end means the output space ran out.
      Rc = BZ2_bzCompress(&S, BZ_FINISH);
      if (Rc < 0) CompressFailed(Rc);
      if (Rc == BZ_STREAM_END) break;
      Capacity += codec::kCompressGrowth;
      if (Capacity > codec::kMaxBuffer) CompressFailed(BZ_MEM_ERROR);
      Out.resize(static_cast<size_t>(Capacity));
      int64_t Total = TotalOut(S);
      // The resize may have moved the data, so the write position is rebuilt from the bytes
      // produced so far.
      S.next_out = reinterpret_cast<char*>(Out.data() + Total);
      S.avail_out = static_cast<unsigned>(Capacity - Total);
    }
    Out.resize(static_cast<size_t>(TotalOut(S)));
    OutSize = static_cast<int32_t>(TotalOut(S));
  } catch (const std::bad_alloc&) {
    // A throw from one handler does not reach the next, hence the clearing here as well.
    Out.clear();
    CompressFailed(BZ_MEM_ERROR);
  } catch (...) {
    Out.clear();
    throw;
  }
}

void BZip2DecompressBuffer(const void* In, int32_t InSize, int32_t OutEstimate, int32_t& OutSize,
                           std::vector<uint8_t>& Out, bool* PastBound) {
  Out.clear();
  OutSize = 0;
  if (InSize < 0 || (In == nullptr && InSize > 0)) DecompressFailed(BZ_PARAM_ERROR);
  // A known size is also the bound: a hostile block cannot make us allocate more.
  const int64_t Limit = OutEstimate > 0 ? OutEstimate : codec::kMaxBuffer;
  const int64_t Increment = codec::DecompressIncrement(InSize);
  // A known size is allocated at once and never grows; an unknown one with InSize 1000 starts at
  // 1024 and grows by 1024.
  int64_t Capacity = OutEstimate > 0 ? OutEstimate : Increment;
  try {
    Out.resize(static_cast<size_t>(Capacity));
    bz_stream S{};
    S.bzalloc = BZip2Alloc;
    S.bzfree = BZip2Free;
    S.next_in = const_cast<char*>(static_cast<const char*>(In));
    S.avail_in = static_cast<unsigned>(InSize);
    S.next_out = reinterpret_cast<char*>(Out.data());
    S.avail_out = static_cast<unsigned>(Capacity);
    int Rc = BZ2_bzDecompressInit(&S, kVerbosity, kLargeMemoryMode);
    if (Rc != BZ_OK) DecompressFailed(Rc);
    TDecompressEnd End{&S};
    // Once Out is at the bound, a one-byte probe shows whether the stream wants more.
    char Probe = 0;
    for (;;) {
      const char* InBefore = S.next_in;
      const char* OutBefore = S.next_out;
      Rc = BZ2_bzDecompress(&S);
      if (Rc < 0) DecompressFailed(Rc);
      // The probe byte counts in the total: with a limit of 100 it makes 101 and ends up here. The
      // test stands before the end check because the same call may also finish the stream.
      if (TotalOut(S) > Limit) {
        if (PastBound != nullptr) *PastBound = true;
        DecompressFailed(BZ_OUTBUFF_FULL);
      }
      if (Rc == BZ_STREAM_END) break;
      // A cut-short stream keeps answering "ok" without moving: stop there.
      if (S.next_in == InBefore && S.next_out == OutBefore) DecompressFailed(BZ_UNEXPECTED_EOF);
      if (S.avail_out != 0) continue;
      int64_t Total = TotalOut(S);
      if (Total >= Limit) {
        S.next_out = &Probe;
        S.avail_out = 1;
        continue;
      }
      Capacity = std::min(Capacity + Increment, Limit);
      Out.resize(static_cast<size_t>(Capacity));
      S.next_out = reinterpret_cast<char*>(Out.data() + Total);
      S.avail_out = static_cast<unsigned>(Capacity - Total);
    }
    Out.resize(static_cast<size_t>(TotalOut(S)));
    OutSize = static_cast<int32_t>(TotalOut(S));
  } catch (const std::bad_alloc&) {
    Out.clear();
    DecompressFailed(BZ_MEM_ERROR);
  } catch (...) {
    Out.clear();
    throw;
  }
}

}  // namespace sfs

// Builds of the library without stdio report internal errors through this hook.
extern "C" void bz_internal_error(int ErrorCode) { sfs::BZip2InternalError(ErrorCode); }
