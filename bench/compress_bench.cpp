// Block codecs alone versus the compressed block stream around them: the
// stream should cost little more than its codec.
//   compress_bench [--benchmark_filter=...]
// Text comes from SFS_BENCH_TEXT (e.g. the corpus' big/text-64MiB.txt) or,
// without it, from the C++ library headers of this machine.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "compression/Compress.h"
#include "sfs/AdvancedFileStream.h"

namespace sfs {
namespace {

// Times each codec on a single block, then the block stream loading, reading and patching the same
// text from memory. The benchmarks share one text buffer of 8 MiB, which BenchText builds on its
// first call, and take the method number from range(0). Setup stands before the timed loop; only
// StreamLoad makes its stream inside the loop, because loading is what it measures. Except for
// StreamPatch, rates count uncompressed bytes, so codec and stream figures can be compared.
constexpr size_t kTextSize = 8 << 20;

const std::vector<uint8_t>& BenchText() {
  static const std::vector<uint8_t> Text = [] {
    std::vector<uint8_t> B;
    auto Append = [&](const std::filesystem::path& P) {
      std::ifstream In(P, std::ios::binary);
      B.insert(B.end(), std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    };
    if (const char* Path = std::getenv("SFS_BENCH_TEXT")) {
      Append(Path);
    } else {
      std::error_code Ec;
      // The error_code overloads end the walk at a folder that cannot be read instead of throwing.
      // The size is tested only between files, so the last one appended can overshoot kTextSize.
      for (auto It = std::filesystem::recursive_directory_iterator("/usr/include/c++", Ec);
           !Ec && It != std::filesystem::recursive_directory_iterator() && B.size() < kTextSize; It.increment(Ec))
        if (It->is_regular_file()) Append(It->path());
    }
    while (!B.empty() && B.size() < kTextSize) B.insert(B.end(), B.begin(), B.begin() + std::min(B.size(), kTextSize - B.size()));
    // Cuts off what the last file added beyond kTextSize; the min keeps this resize from ever
    // lengthening the text.
    B.resize(std::min(B.size(), kTextSize));
    return B;
  }();
  return Text;
}

void CodecCompress(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  // The input is one block of the method's own size from the start of the text, so the text must
  // be at least that long.
  const int32_t Size = BlockSizeForMethod(Method);
  const std::vector<uint8_t>& Text = BenchText();
  std::vector<uint8_t> Out;
  int32_t OutSize = 0;
  for (auto _ : State) {
    if (!CompressBuffer(Text.data(), Size, Out, Method, OutSize)) State.SkipWithError("compress failed");
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Size);
}

void CodecDecompress(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  const int32_t Size = BlockSizeForMethod(Method);
  std::vector<uint8_t> Packed, Out;
  int32_t PackedSize = 0;
  // Packed once before the loop, so only decompression is timed. An error reported here makes the
  // loop run no passes.
  if (!CompressBuffer(BenchText().data(), Size, Packed, Method, PackedSize)) State.SkipWithError("compress failed");
  for (auto _ : State) {
    // Set again on every pass, so that nothing the call may write into it carries over to the next
    // one.
    int32_t OutSize = Size;
    if (!DecompressBuffer(Packed.data(), PackedSize, Out, Method, OutSize)) State.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Size);
}

void StreamLoad(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  TMemoryStream Source{std::vector<uint8_t>(BenchText())};
  for (auto _ : State) {
    // A new stream over an empty memory stream for every pass; making and destroying it is part of
    // the measured time, disk access is not.
    TSFSAdvancedFileStream S(std::make_unique<TMemoryStream>(), Method, 0, true);
    // Source is not rewound here, so the byte count below relies on LoadFromStream taking the
    // whole text wherever the last pass left the position.
    S.LoadFromStream(Source);
    benchmark::DoNotOptimize(S.CompressedSize());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(BenchText().size()));
}

// Reads the whole file in chunks of range(1) bytes; 0 means one block per read.
void StreamRead(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  TSFSAdvancedFileStream S(std::make_unique<TMemoryStream>(), Method, 0, true);
  TMemoryStream Source{std::vector<uint8_t>(BenchText())};
  S.LoadFromStream(Source);
  const int32_t Chunk = State.range(1) > 0 ? int32_t(State.range(1)) : S.BlockSize();
  std::vector<uint8_t> Buffer(static_cast<size_t>(Chunk));
  for (auto _ : State) {
    // The previous pass stopped at the end of the stream; without this seek every later pass would
    // read nothing and look far too fast.
    S.Seek(0, soBeginning);
    while (S.Read(Buffer.data(), Chunk) > 0) {
    }
    benchmark::DoNotOptimize(Buffer.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(BenchText().size()));
}

// One byte changed in the middle of the first block: that block is rewritten.
void StreamPatch(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  TSFSAdvancedFileStream S(std::make_unique<TMemoryStream>(), Method, 0, true);
  TMemoryStream Source{std::vector<uint8_t>(BenchText())};
  S.LoadFromStream(Source);
  uint8_t Byte = 'a';
  for (auto _ : State) {
    // Needed on each pass because the write moves the position on by one.
    S.Seek(1000, soBeginning);
    S.Write(&Byte, 1);
    // Alternates 'a' and 'b', so each pass writes a value different from the one the pass before
    // left there.
    Byte = Byte == 'a' ? 'b' : 'a';
  }
}

void Methods(benchmark::internal::Benchmark* B) {
  // Each number becomes a run of its own with range(0) set to it. Methods 3, 4 and 6 are measured
  // in bench/ppm_bench.cpp.
  for (int M : {1, 2, 5, 7, 8, 9}) B->Arg(M);
}

BENCHMARK(CodecCompress)->Apply(Methods)->Unit(benchmark::kMillisecond);
BENCHMARK(CodecDecompress)->Apply(Methods)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamLoad)->Apply(Methods)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamRead)->ArgsProduct({{1, 7}, {0, 65536}})->Unit(benchmark::kMillisecond);
BENCHMARK(StreamPatch)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfs

BENCHMARK_MAIN();
