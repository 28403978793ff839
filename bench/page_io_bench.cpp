// Random 4 KiB page transfers through the page file manager against plain
// pread / pwrite of 4 KiB at the same offsets of the same file, in one run.
// Pages of the lower half carry the XOR checksum every owner writes; pages of
// the upper half carry none, which shows the transfer path on its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/Checksum.h"
#include "sfs/engine/PageFileManager.h"

namespace {

using namespace sfs;

constexpr int32_t kPages = 4096;  // 16 MiB: the page cache holds it, so the call overhead shows
constexpr int32_t kHalf = kPages / 2;
constexpr uint8_t kNoChecksum = 2;

class TBenchFile {
 public:
  TBenchFile() {
    const char* Base = std::getenv("TMPDIR");
    std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/sfs-bench-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) std::abort();
    FFolder = Template;
    FPath = FFolder + "/bench.sfs";
    FManager = std::make_unique<TPageFileManager>(FPath, kModeCreate, "", "", "", 0, 4096, 8, -1);
    if (!FManager->AddPages(kPages)) std::abort();
    TPageRecord P;
    FManager->InitPage(P);
    P.PageType = kPageTypeUserData;
    for (int32_t N = 1; N < kPages; ++N) {
      std::memset(P.pData, N & 0xFF, static_cast<size_t>(FManager->PageDataSize()));
      P.ChecksumType = N < kHalf ? kChecksumXor : kNoChecksum;
      if (!FManager->WritePage(P, N, -1)) std::abort();
    }
    FHandle = ::open(FPath.c_str(), O_RDWR);
    std::mt19937 Random(12345);
    std::uniform_int_distribution<int32_t> Pick(1, kHalf - 1);
    for (int I = 0; I < 8192; ++I) FOrder.push_back(Pick(Random));
  }
  ~TBenchFile() {
    ::close(FHandle);
    FManager.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(FFolder, Ignored);
  }

  TPageFileManager& Manager() { return *FManager; }
  int Handle() const { return FHandle; }
  // The I-th random page of the checksummed half, or of the other half.
  int32_t PageAt(size_t I, bool Checksummed) const { return FOrder[I % FOrder.size()] + (Checksummed ? 0 : kHalf); }
  // Where page N lies in the (single) part file.
  static off_t FileOffset(int32_t N) { return static_cast<off_t>(kPartHeaderSize) + off_t{N} * 4096; }

 private:
  std::string FFolder, FPath;
  std::unique_ptr<TPageFileManager> FManager;
  int FHandle = -1;
  std::vector<int32_t> FOrder;
};

TBenchFile& File() {
  static TBenchFile F;
  return F;
}

void BM_ReadPage(benchmark::State& State) {
  TPageFileManager& M = File().Manager();
  TPageRecord P;
  M.InitPage(P);
  size_t I = 0;
  for (auto _ : State) {
    if (!M.ReadPage(P, File().PageAt(I++, State.range(0) != 0), -1)) State.SkipWithError("ReadPage failed");
    benchmark::DoNotOptimize(P.pData[0]);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * 4096);
}

void BM_PreadPage(benchmark::State& State) {
  std::vector<uint8_t> Buffer(4096);
  size_t I = 0;
  for (auto _ : State) {
    if (::pread(File().Handle(), Buffer.data(), 4096, TBenchFile::FileOffset(File().PageAt(I++, State.range(0) != 0))) !=
        4096)
      State.SkipWithError("pread failed");
    benchmark::DoNotOptimize(Buffer[0]);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * 4096);
}

void BM_WritePage(benchmark::State& State) {
  TPageFileManager& M = File().Manager();
  TPageRecord P;
  M.InitPage(P);
  P.PageType = kPageTypeUserData;
  P.ChecksumType = State.range(0) != 0 ? kChecksumXor : kNoChecksum;
  std::memset(P.pData, 0x5A, static_cast<size_t>(M.PageDataSize()));
  size_t I = 0;
  for (auto _ : State) {
    if (!M.WritePage(P, File().PageAt(I++, State.range(0) != 0), -1)) State.SkipWithError("WritePage failed");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * 4096);
}

void BM_PwritePage(benchmark::State& State) {
  std::vector<uint8_t> Buffer(4096, 0x5A);
  size_t I = 0;
  for (auto _ : State) {
    if (::pwrite(File().Handle(), Buffer.data(), 4096, TBenchFile::FileOffset(File().PageAt(I++, State.range(0) != 0))) !=
        4096)
      State.SkipWithError("pwrite failed");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * 4096);
}

// Argument 1: checksummed pages; 0: pages without a checksum. Each pair runs
// back to back so both sides meet the same machine state.
BENCHMARK(BM_PreadPage)->Arg(1);
BENCHMARK(BM_ReadPage)->Arg(1);
BENCHMARK(BM_PwritePage)->Arg(1);
BENCHMARK(BM_WritePage)->Arg(1);
BENCHMARK(BM_PreadPage)->Arg(0);
BENCHMARK(BM_ReadPage)->Arg(0);
BENCHMARK(BM_PwritePage)->Arg(0);
BENCHMARK(BM_WritePage)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
