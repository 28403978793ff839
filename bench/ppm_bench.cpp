// The PPM coder block by block at the settings of methods 3, 4 and 6.
//
//   ppm_bench [benchmark flags]
//       Google Benchmark runs over the file named by PPM_BENCH_FILE (its first
//       16 MiB), or over 4 MiB of generated text when that is not set.
//   ppm_bench --pieces DIR ORDER MEMORY_MB ROUNDS
//       Codes every file of DIR as one block (ppm-vs-7z.sh cuts them), checks
//       each round trip and prints the best CPU times of ROUNDS rounds and the sizes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compression/PpmCoder.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;

// What one method hands to the coder. PpmCompress takes MemoryMB and Order, PpmDecompress gets
// neither, and BlockSize decides where CompressBlocks cuts the input.
struct TMethod {
  int Number;
  int32_t MemoryMB;
  int32_t Order;
  size_t BlockSize;
};
// Benchmarks pick an entry by index, not by method number: argument 1 means method 4. The block
// sizes are 1 MiB, 1.5 MiB and 512 KiB.
constexpr TMethod kMethods[] = {{3, 25, 5, 0x100000}, {4, 50, 13, 0x180000}, {6, 10, 3, 0x80000}};

// The file is read whole and cut to Limit afterwards, so a large file needs its full size in
// memory for a moment. A file that cannot be opened yields an empty result.
TBytes ReadFile(const std::filesystem::path& Path, size_t Limit) {
  std::ifstream F(Path, std::ios::binary);
  TBytes B((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  if (B.size() > Limit) B.resize(Limit);
  return B;
}

TBytes MakeText(size_t Size) {
  static const char* const Words[] = {"the",  "archive", "page",   "container", "file",    "and",    "header",
                                      "free", "space",   "map",    "directory", "record",  "block",  "stream",
                                      "is",   "a",       "with",   "model",     "context", "symbol", "order",
                                      "of",   "memory",  "in",     "patch",     "window",  "to",     "checksum"};
  // A fixed start value makes the text identical in every run, so ratios and times stay
  // comparable.
  uint32_t State = 12345;
  TBytes B;
  while (B.size() < Size) {
    State = State * 1664525u + 1013904223u;
    // Takes the upper bits, because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    const char* W = Words[(State >> 16) % std::size(Words)];
    B.insert(B.end(), W, W + std::strlen(W));
    B.push_back((State >> 12) % 13 == 0 ? '\n' : ' ');
  }
  // The last word can run past Size and is cut here.
  B.resize(Size);
  return B;
}

const TBytes& Data() {
  // Loaded on the first call and shared by all benchmarks, which make that call before their timed
  // loops.
  static const TBytes D = [] {
    const char* Path = std::getenv("PPM_BENCH_FILE");
    return Path ? ReadFile(Path, 16u << 20) : MakeText(4u << 20);
  }();
  return D;
}

// Leaves room for blocks that grow when coded: 1,048,576 bytes get 52,428 + 50 more, 1,101,054 in
// all. The constant keeps the buffer from being empty even for empty input.
int32_t Capacity(size_t Size) { return static_cast<int32_t>(Size + Size / 20 + 50); }

// Two parallel lists: Sizes[I] is the uncompressed length of Streams[I], which the decoder has to
// be told.
struct TBlocks {
  std::vector<TBytes> Streams;
  std::vector<size_t> Sizes;
};

TBlocks CompressBlocks(const TBytes& In, const TMethod& M) {
  TBlocks B;
  for (size_t At = 0; At < In.size(); At += M.BlockSize) {
    // The last block may be shorter: 4 MiB at 1.5 MiB per block gives 1.5, 1.5 and 1 MiB.
    const size_t N = std::min(M.BlockSize, In.size() - At);
    TBytes Out(Capacity(N));
    const int32_t Coded = PpmCompress(In.data() + At, static_cast<int32_t>(N), Out.data(),
                                      static_cast<int32_t>(Out.size()), M.MemoryMB, M.Order);
    Out.resize(Coded);
    B.Streams.push_back(std::move(Out));
    B.Sizes.push_back(N);
  }
  return B;
}

void BM_PpmCompress(benchmark::State& State) {
  const TMethod& M = kMethods[State.range(0)];
  const TBytes& In = Data();
  size_t Packed = 0;
  for (auto _ : State) {
    TBlocks B = CompressBlocks(In, M);
    // Reset on each pass, so that after the loop it holds the total of one pass, as the ratio
    // needs.
    Packed = 0;
    for (const auto& S : B.Streams) Packed += S.size();
    benchmark::DoNotOptimize(Packed);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * In.size()));
  State.counters["ratio"] = static_cast<double>(Packed) / static_cast<double>(In.size());
  State.SetLabel("method " + std::to_string(M.Number));
}

void BM_PpmDecompress(benchmark::State& State) {
  const TMethod& M = kMethods[State.range(0)];
  const TBytes& In = Data();
  const TBlocks B = CompressBlocks(In, M);
  // One buffer serves all blocks, since none is longer than BlockSize.
  TBytes Out(M.BlockSize);
  for (auto _ : State) {
    for (size_t I = 0; I < B.Streams.size(); ++I) {
      const int32_t N = PpmDecompress(B.Streams[I].data(), static_cast<int32_t>(B.Streams[I].size()), Out.data(),
                                      static_cast<int32_t>(B.Sizes[I]));
      // Checks only the length; the bytes themselves are compared in RunPieces.
      if (static_cast<size_t>(N) != B.Sizes[I]) State.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * In.size()));
  State.SetLabel("method " + std::to_string(M.Number));
}

// The arguments 0 to 2 are indexes into kMethods. UseRealTime bases iteration counts and rates on
// wall-clock time, unlike the CPU times of RunPieces.
BENCHMARK(BM_PpmCompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PpmDecompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of this process: the machines are shared, and CPU time is what 7z's side reports too.
double CpuNow() {
  timespec T;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

int RunPieces(const char* Dir, int32_t Order, int32_t MemoryMB, int Rounds) {
  std::vector<std::filesystem::path> Paths;
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    if (E.is_regular_file()) Paths.push_back(E.path());
  // Directory order is unspecified; sorting fixes the coding order. Paths, Pieces and Streams then
  // share one index.
  std::sort(Paths.begin(), Paths.end());
  std::vector<TBytes> Pieces;
  size_t InBytes = 0;
  for (const auto& P : Paths) {
    // All files are read before the first round, so disk access stays out of the times.
    Pieces.push_back(ReadFile(P, SIZE_MAX));
    InBytes += Pieces.back().size();
  }
  std::vector<TBytes> Streams(Pieces.size());
  TBytes Back;
  // Start values above any real time, so the first round replaces them; with ROUNDS at 0 they are
  // printed as they are.
  double BestCompress = 1e30, BestDecompress = 1e30;
  size_t OutBytes = 0;
  for (int R = 0; R < Rounds; ++R) {
    double T0 = CpuNow();
    OutBytes = 0;
    for (size_t I = 0; I < Pieces.size(); ++I) {
      TBytes& S = Streams[I];
      // The previous round shrank this buffer to its coded length, so it must get its full
      // capacity back before the coder is told its size.
      S.resize(Capacity(Pieces[I].size()));
      const int32_t N = PpmCompress(Pieces[I].data(), static_cast<int32_t>(Pieces[I].size()), S.data(),
                                    static_cast<int32_t>(S.size()), MemoryMB, Order);
      // Has to come before the resize below, where a negative count would turn into a huge size.
      if (N <= 0) {
        std::fprintf(stderr, "compression failed: %s\n", Paths[I].c_str());
        return 1;
      }
      S.resize(N);
      OutBytes += S.size();
    }
    // The best compression and decompression times are kept apart and may come from different
    // rounds.
    BestCompress = std::min(BestCompress, CpuNow() - T0);
    T0 = CpuNow();
    for (size_t I = 0; I < Pieces.size(); ++I) {
      Back.resize(Pieces[I].size());
      const int32_t N = PpmDecompress(Streams[I].data(), static_cast<int32_t>(Streams[I].size()), Back.data(),
                                      static_cast<int32_t>(Back.size()));
      // The comparison lies within the timed span, so decompress_s includes it. The length is
      // tested first, and either mismatch ends the run with no result line.
      if (static_cast<size_t>(N) != Pieces[I].size() || Back != Pieces[I]) {
        std::fprintf(stderr, "round trip failed: %s\n", Paths[I].c_str());
        return 1;
      }
    }
    BestDecompress = std::min(BestDecompress, CpuNow() - T0);
  }
  std::printf("files=%zu in_bytes=%zu out_bytes=%zu compress_s=%.3f decompress_s=%.3f\n", Pieces.size(), InBytes,
              OutBytes, BestCompress, BestDecompress);
  return 0;
}

}  // namespace
}  // namespace sfs

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, as it would report --pieces as
  // unrecognized.
  if (argc >= 2 && std::strcmp(argv[1], "--pieces") == 0) {
    if (argc != 6) {
      std::fprintf(stderr, "usage: %s --pieces DIR ORDER MEMORY_MB ROUNDS\n", argv[0]);
      return 2;
    }
    return sfs::RunPieces(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left over is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
