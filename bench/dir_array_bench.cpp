// Directory array: create, resolve and delete N entries of one folder, and
// the index structure against a single flat array. "per_op" is the time of
// one AddItem / ResolvePath / UpdateItem (or one index insertion).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/Locale.h"
#include "sfs/engine/DIRArray.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/RecordIndex.h"

namespace sfs {
namespace {

// N names in a random order, so that insertions land all over the index.
std::vector<std::string> ShuffledNames(int64_t N) {
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(N));
  char Buf[32];
  for (int64_t I = 0; I < N; ++I) {
    // Zero padding gives all names the same length, e.g. "file_0000042.dat" for 42.
    std::snprintf(Buf, sizeof Buf, "file_%07lld.dat", static_cast<long long>(I));
    Names.emplace_back(Buf);
  }
  // The fixed seed gives the same order in every run, so results can be compared between runs.
  std::mt19937 Rng(42);
  std::shuffle(Names.begin(), Names.end(), Rng);
  return Names;
}

// All records share ParentID -1, the same value BM_DirResolve passes to ResolvePath.
TDirRecord FileRecord(const std::string& Name) {
  TDirRecord R;
  SetRecordName(R, Name);
  R.ParentID = -1;
  R.FirstMapPageNo = -1;
  return R;
}

// Items are expected to be numbered 0 to N-1 in the order added; BM_DirDelete addresses them that
// way.
void Fill(TDIRArray& Dir, const std::vector<std::string>& Names) {
  for (const std::string& Name : Names) Dir.AddItem(FileRecord(Name));
}

benchmark::Counter PerOp(int64_t N) {
  // The rate is N times the iterations per second, and kInvert turns it into seconds per
  // operation: 1000 entries in 2 ms show as 2 us.
  return benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_DirCreate(benchmark::State& State) {
  // Runs before any array exists, so that all names are compared under one locale, and outside the
  // timed loop.
  InitNameCompare(kLocaleInvariant);
  const auto Names = ShuffledNames(State.range(0));
  for (auto _ : State) {
    TDIRArray Dir(7, 70);  // as the directory manager makes it for 4096-byte pages
    Fill(Dir, Names);
    benchmark::DoNotOptimize(Dir.IndexedCount());
  }
  State.counters["per_op"] = PerOp(State.range(0));
}

void BM_DirResolve(benchmark::State& State) {
  InitNameCompare(kLocaleInvariant);
  const auto Names = ShuffledNames(State.range(0));
  TDIRArray Dir(7, 70);
  Fill(Dir, Names);
  for (auto _ : State)
    for (const std::string& Name : Names) benchmark::DoNotOptimize(Dir.ResolvePath(Name, -1));
  State.counters["per_op"] = PerOp(State.range(0));
}

void BM_DirDelete(benchmark::State& State) {
  InitNameCompare(kLocaleInvariant);
  const auto Names = ShuffledNames(State.range(0));
  std::vector<int32_t> Order(Names.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = static_cast<int32_t>(I);
  std::shuffle(Order.begin(), Order.end(), std::mt19937(7));
  for (auto _ : State) {
    // Deleting uses up the array, so each pass needs a full one. Filling it is kept out of the
    // time; its destruction at the end of the pass is not.
    State.PauseTiming();
    TDIRArray Dir(7, 70);
    Fill(Dir, Names);
    State.ResumeTiming();
    for (int32_t N : Order) {
      // Deletion is an update: the record is read, flagged and written back under the same number.
      TDirRecord R = Dir.ReadItem(N);
      R.Deleted = 1;
      Dir.UpdateItem(R, N);
    }
    benchmark::DoNotOptimize(Dir.IndexedCount());
  }
  State.counters["per_op"] = PerOp(State.range(0));
}

// The index alone: N insertions at random positions, blocked against flat.
void BM_IndexInsert(benchmark::State& State) {
  const int64_t N = State.range(0);
  // With INT32_MAX as the limit a block never fills up, so the index stays one flat array.
  const auto MaxBlock = State.range(1) == 0 ? INT32_MAX : kRecordIndexBlockSize;
  std::mt19937 Rng(1);
  // Drawn in advance so that the generator's cost stays out of the timed loop.
  std::vector<uint32_t> Positions(static_cast<size_t>(N));
  for (auto& P : Positions) P = static_cast<uint32_t>(Rng());
  for (auto _ : State) {
    TRecordIndex Index(MaxBlock);
    // The remainder by I + 1 gives a position from 0 to I, so it may also be the end of the index:
    // with four entries present, 13 becomes 13 % 5 = 3.
    for (int64_t I = 0; I < N; ++I)
      Index.Insert(static_cast<int32_t>(Positions[static_cast<size_t>(I)] % static_cast<uint32_t>(I + 1)),
                   static_cast<int32_t>(I));
    benchmark::DoNotOptimize(Index.Count());
  }
  State.counters["per_op"] = PerOp(N);
  State.SetLabel(State.range(1) == 0 ? "flat" : "blocked");
}

BENCHMARK(BM_DirCreate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirResolve)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirDelete)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexInsert)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfs

BENCHMARK_MAIN();
