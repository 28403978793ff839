#include "compression/ZlibCodec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compression/CodecBuffer.h"

namespace sfs {

namespace {

voidpf ZeroedAlloc(voidpf, uInt Items, uInt Size) { return std::calloc(Items, Size); }
void ZlibFree(voidpf, voidpf Address) { std::free(Address); }

[[noreturn]] void CompressFailed() { throw ECompressionError(kZlibErrorText); }
[[noreturn]] void DecompressFailed() { throw EDecompressionError(kZlibErrorText); }

// One deflate stream per thread and level, reset between buffers: setting
// one up costs more than compressing a small file. A reset stream writes the
// same bytes a fresh one does.
class TDeflateState {
 public:
  ~TDeflateState() {
    if (FReady) deflateEnd(&FStream);
  }
  // The stream for Level, ready for a new buffer; null when zlib refuses.
  z_stream* Take(int32_t Level) {
    if (FReady && FLevel == Level) {
      if (deflateReset(&FStream) == Z_OK) return &FStream;
      Drop();
    }
    if (FReady) Drop();
    FStream = z_stream{};
    FStream.zalloc = ZeroedAlloc;
    FStream.zfree = ZlibFree;
    if (deflateInit(&FStream, Level) != Z_OK) return nullptr;
    FReady = true;
    FLevel = Level;
    return &FStream;
  }
  // After a failure the stream's state is unknown: start afresh next time.
  void Drop() {
    if (FReady) deflateEnd(&FStream);
    FReady = false;
  }
  // Output space kept between buffers: only the bytes deflate writes are
  // copied out, where a fresh buffer of the guessed size was zeroed whole.
  std::vector<uint8_t>& Scratch() { return FScratch; }

 private:
  z_stream FStream{};
  std::vector<uint8_t> FScratch;
  int32_t FLevel = -1;
  bool FReady = false;
};

thread_local TDeflateState DeflateState;
constexpr size_t kKeptScratch = 2 << 20;

struct TDecompressorFree {
  void operator()(libdeflate_decompressor* D) const { libdeflate_free_decompressor(D); }
};
thread_local std::unique_ptr<libdeflate_decompressor, TDecompressorFree> Decompressor;

struct TInflateEnd {
  z_stream* S;
  ~TInflateEnd() { inflateEnd(S); }
};

// A block of known size, decoded in one call by the whole-buffer inflater
// (the same bytes as zlib's inflate, a few times faster). False when it
// does not succeed: zlib then decides what is wrong (the two differ on
// telling a cut-short stream from one that is too long).
bool InflateWhole(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize, std::vector<uint8_t>& Out) {
  try {
    if (!Decompressor) Decompressor.reset(libdeflate_alloc_decompressor());
    if (!Decompressor) return false;
    Out.resize(static_cast<size_t>(Expected));
    size_t Actual = 0;
    if (libdeflate_zlib_decompress(Decompressor.get(), In, static_cast<size_t>(InSize), Out.data(), Out.size(),
                                   &Actual) != LIBDEFLATE_SUCCESS)
      return false;
    Out.resize(Actual);
    OutSize = static_cast<int32_t>(Actual);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void ZlibCompressBuffer(const void* In, int32_t InSize, std::vector<uint8_t>& Out, int32_t Level,
                        int32_t& OutSize) {
  Out.clear();
  OutSize = 0;
  if (InSize < 0 || (In == nullptr && InSize > 0)) CompressFailed();
  int64_t Capacity = codec::CompressGuess(InSize);
  if (Capacity > codec::kMaxBuffer) CompressFailed();
  try {
    std::vector<uint8_t>& Scratch = DeflateState.Scratch();
    if (static_cast<int64_t>(Scratch.size()) < Capacity) Scratch.resize(static_cast<size_t>(Capacity));
    Capacity = static_cast<int64_t>(Scratch.size());
    z_stream* Stream = DeflateState.Take(Level);
    if (Stream == nullptr) CompressFailed();
    z_stream& S = *Stream;
    S.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(In));
    S.avail_in = static_cast<uInt>(InSize);
    S.next_out = Scratch.data();
    S.avail_out = static_cast<uInt>(Capacity);
    for (;;) {
      int Rc = deflate(&S, Z_FINISH);
      if (Rc < 0) {
        DeflateState.Drop();
        CompressFailed();
      }
      if (Rc == Z_STREAM_END) break;
      Capacity += codec::kCompressGrowth;
      if (Capacity > codec::kMaxBuffer) {
        DeflateState.Drop();
        CompressFailed();
      }
      Scratch.resize(static_cast<size_t>(Capacity));
      S.next_out = Scratch.data() + S.total_out;
      S.avail_out = static_cast<uInt>(Capacity - static_cast<int64_t>(S.total_out));
    }
    Out.assign(Scratch.data(), Scratch.data() + S.total_out);
    OutSize = static_cast<int32_t>(S.total_out);
    // Blocks are at most 1.5 MiB: an odd larger buffer's space is not kept.
    if (Scratch.size() > kKeptScratch) std::vector<uint8_t>().swap(Scratch);
  } catch (const std::bad_alloc&) {
    DeflateState.Drop();
    Out.clear();
    CompressFailed();
  } catch (...) {
    Out.clear();
    throw;
  }
}

void ZlibDecompressBuffer(const void* In, int32_t InSize, int32_t OutEstimate, int32_t& OutSize,
                          std::vector<uint8_t>& Out, bool* PastBound) {
  Out.clear();
  OutSize = 0;
  if (InSize < 0 || (In == nullptr && InSize > 0)) DecompressFailed();
  // A known size is also the bound: a hostile block cannot make us allocate more.
  if (OutEstimate > 0 && InflateWhole(In, InSize, OutEstimate, OutSize, Out)) return;
  const int64_t Limit = OutEstimate > 0 ? OutEstimate : codec::kMaxBuffer;
  const int64_t Increment = codec::DecompressIncrement(InSize);
  int64_t Capacity = OutEstimate > 0 ? OutEstimate : Increment;
  try {
    Out.resize(static_cast<size_t>(Capacity));
    z_stream S{};
    S.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(In));
    S.avail_in = static_cast<uInt>(InSize);
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Capacity);
    if (inflateInit(&S) != Z_OK) DecompressFailed();
    TInflateEnd End{&S};
    // Once Out is at the bound, a one-byte probe shows whether the stream wants more.
    uint8_t Probe = 0;
    for (;;) {
      const Bytef* InBefore = S.next_in;
      const Bytef* OutBefore = S.next_out;
      int Rc = inflate(&S, Z_NO_FLUSH);
      if (Rc >= 0 && static_cast<int64_t>(S.total_out) > Limit && PastBound != nullptr) *PastBound = true;
      if (Rc < 0 || static_cast<int64_t>(S.total_out) > Limit) DecompressFailed();
      if (Rc == Z_STREAM_END) break;
      // No progress (needs a dictionary, or nothing left to read): give up rather than spin.
      if (S.next_in == InBefore && S.next_out == OutBefore) DecompressFailed();
      if (S.avail_out != 0) continue;
      int64_t Total = static_cast<int64_t>(S.total_out);
      if (Total >= Limit) {
        S.next_out = &Probe;
        S.avail_out = 1;
        continue;
      }
      Capacity = std::min(Capacity + Increment, Limit);
      Out.resize(static_cast<size_t>(Capacity));
      S.next_out = Out.data() + Total;
      S.avail_out = static_cast<uInt>(Capacity - Total);
    }
    Out.resize(S.total_out);
    OutSize = static_cast<int32_t>(S.total_out);
  } catch (const std::bad_alloc&) {
    Out.clear();
    DecompressFailed();
  } catch (...) {
    Out.clear();
    throw;
  }
}

}  // namespace sfs
