// Cost per entry and per byte at scale.
//
//   scale_bench --entries CONTAINER N    a new container holding N empty files
//                                        in folders of 1,000 (plus the folders)
//                                        and one small file "probe.txt" in the
//                                        root; prints a line
//   scale_bench [benchmark flags]        per-element cost of filling engine
//                                        arrays and page lists at three sizes
//
// bench/scale_bench.sh times `sfs cat` of the probe at 10,000, 100,000 and
// 1,000,000 entries, and stored files of 64 MiB up to 5 GiB, against cat/cp.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/OpenMode.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/DIRArray.h"
#include "sfs/engine/IntegerArray.h"

namespace sfs {
namespace {

constexpr int32_t kFilesPerFolder = 1000;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Entries counts folders and files together.
int MakeEntries(const std::string& Container, int64_t Entries) {
  const double T0 = Now();
  TSingleFileSystem Fs(Container, kModeCreate, {}, {}, {}, 0);
  Fs.BeginUpdate();
  {
    TSFSFileStream Probe(&Fs, "probe.txt", kModeCreate, {}, {}, {}, 0);
    const std::string Text = "the probe file of a container with many entries\n";
    for (int I = 0; I < 200; ++I) Probe.Write(Text.data(), static_cast<int32_t>(Text.size()));
  }
  int64_t Made = 1;
  char Folder[32];
  char File[64];
  for (int64_t D = 0; Made < Entries; ++D) {
    std::snprintf(Folder, sizeof Folder, "d%05lld", static_cast<long long>(D));
    if (!Fs.ForceDirectories(Folder)) RaiseText("cannot make folder " + std::string(Folder));
    ++Made;
    for (int32_t F = 0; F < kFilesPerFolder && Made < Entries; ++F, ++Made) {
      std::snprintf(File, sizeof File, "%s/f%05d.dat", Folder, F);
      if (Fs.FileCreate(File, {}, {}, {}) < 0) RaiseText("cannot make file " + std::string(File));
    }
  }
  if (!Fs.Commit()) RaiseText("commit failed");
  std::printf("entries=%lld seconds=%.3f\n", static_cast<long long>(Made), Now() - T0);
  return 0;
}

// Per-element cost of filling an array one element at a time.
void BM_IntegerArrayAdd(benchmark::State& State) {
  const auto N = static_cast<int32_t>(State.range(0));
  for (auto _ : State) {
    TIntegerArray A(0, 10, 25);
    for (int32_t I = 0; I < N; ++I) A.Add(I);
    benchmark::DoNotOptimize(A[N - 1]);
  }
  State.SetItemsProcessed(State.iterations() * N);
}
BENCHMARK(BM_IntegerArrayAdd)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Loading N records into the directory array, as opening a container does.
void BM_DirArrayLoad(benchmark::State& State) {
  const auto N = static_cast<int32_t>(State.range(0));
  std::vector<TDirRecord> Records(static_cast<size_t>(N));
  char Name[32];
  for (int32_t I = 0; I < N; ++I) {
    TDirRecord& R = Records[static_cast<size_t>(I)];
    const bool Folder = I % (kFilesPerFolder + 1) == 0;
    std::snprintf(Name, sizeof Name, Folder ? "d%05d" : "f%05d.dat", Folder ? I / (kFilesPerFolder + 1) : I % (kFilesPerFolder + 1));
    SetRecordName(R, Name);
    R.ParentID = Folder ? -1 : I / (kFilesPerFolder + 1) * (kFilesPerFolder + 1);
    R.FirstMapPageNo = -1;
    R.IsDirectory = Folder ? 1 : 0;
  }
  for (auto _ : State) {
    TDIRArray A(7, 70);
    A.Reserve(N);
    for (const TDirRecord& R : Records) A.AppendUnindexed(R);
    A.RebuildIndexes();
    benchmark::DoNotOptimize(A.IndexedCount());
  }
  State.SetItemsProcessed(State.iterations() * N);
}
BENCHMARK(BM_DirArrayLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfs

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--entries") == 0) {
    try {
      return sfs::MakeEntries(argv[2], std::atoll(argv[3]));
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s\n", E.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
