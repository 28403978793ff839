// Importing a folder tree into a new container through ImportFiles, and
// reading it all back through file streams.
//
//   import_bench --import TREE CONTAINER METHOD   one import; prints a line
//   import_bench --read CONTAINER TREE            reads every file back, checks
//                                                 it against TREE; prints a line
//   import_bench [benchmark flags]                the same on a small generated tree
//
// bench/import_bench.sh runs the first two on the benchmark corpus beside
// zip, gzip and bzip2.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "platform/OpenMode.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"

namespace sfs {
namespace {

constexpr int32_t kAllAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive;
// Larger than every method's block, so each read decompresses a block once.
constexpr int32_t kReadChunk = 2 << 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t StoredBytes(const std::string& Container) {
  int64_t Total = 0;
  std::error_code Error;
  for (int N = 0;; ++N) {
    const std::string Part = N == 0 ? Container : Container + std::to_string(N);
    const auto Size = std::filesystem::file_size(Part, Error);
    if (Error) break;
    Total += static_cast<int64_t>(Size);
  }
  return Total;
}

// A new container with DefaultCompression Method holding everything below Tree.
int32_t ImportTree(const std::string& Tree, const std::string& Container, uint8_t Method) {
  TSingleFileSystem Fs(Container, kModeCreate, {}, {}, {}, Method);
  return Fs.ImportFiles(Tree + "/", {}, kAllAttributes, true, kImportOverwrite, false);
}

// Disk files by lower-case path below the tree: names inside a container are
// compared without case, so of two disk names that differ only in case the
// container keeps one (the one imported last).
using TDiskNames = std::map<std::string, std::vector<std::string>>;

std::string LowerPath(std::string Path) {
  for (char& C : Path) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Path;
}

TDiskNames ScanTree(const std::string& Tree) {
  TDiskNames Names;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Tree))
    if (E.is_regular_file())
      Names[LowerPath(std::filesystem::relative(E.path(), Tree).string())].push_back(E.path().string());
  return Names;
}

std::string ReadDiskFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

struct TReadTotals {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Mismatches = 0;
  double CheckSeconds = 0;  // spent comparing with the disk files
};

void ReadFolder(TSingleFileSystem& Fs, const std::string& Path, const TDiskNames* Tree, std::vector<uint8_t>& Buffer,
                TReadTotals& Totals) {
  std::vector<TEntryInfo> Entries;
  Fs.ListFolder(Path, Entries);
  for (const TEntryInfo& E : Entries) {
    if (E.IsDirectory) {
      ReadFolder(Fs, E.Path, Tree, Buffer, Totals);
      continue;
    }
    std::string Contents;
    {
      TSFSFileStream Stream(&Fs, E.Path, kModeReadOnly, {}, {}, {}, 0);
      for (int32_t Got; (Got = Stream.Read(Buffer.data(), kReadChunk)) > 0;)
        Contents.append(reinterpret_cast<const char*>(Buffer.data()), static_cast<size_t>(Got));
    }
    ++Totals.Files;
    Totals.Bytes += static_cast<int64_t>(Contents.size());
    if (Tree == nullptr) continue;
    const double T0 = Now();
    std::string Relative = E.Path.substr(1);
    for (char& C : Relative)
      if (C == '\\') C = '/';
    bool Same = false;
    if (const auto It = Tree->find(LowerPath(Relative)); It != Tree->end())
      for (const std::string& Disk : It->second) Same = Same || ReadDiskFile(Disk) == Contents;
    if (!Same) {
      if (Totals.Mismatches == 0) std::fprintf(stderr, "differs: %s\n", E.Path.c_str());
      ++Totals.Mismatches;
    }
    Totals.CheckSeconds += Now() - T0;
  }
}

TReadTotals ReadContainer(const std::string& Container, const TDiskNames* Tree) {
  TSingleFileSystem Fs(Container, kModeReadOnly, {}, {}, {}, 0);
  std::vector<uint8_t> Buffer(static_cast<size_t>(kReadChunk));
  TReadTotals Totals;
  ReadFolder(Fs, "\\", Tree, Buffer, Totals);
  return Totals;
}

int RunImport(const std::string& Tree, const std::string& Container, int Method) {
  const double T0 = Now();
  const int32_t Entries = ImportTree(Tree, Container, static_cast<uint8_t>(Method));
  const double Seconds = Now() - T0;
  std::printf("import method=%d entries=%d seconds=%.3f stored_bytes=%lld\n", Method, Entries, Seconds,
              static_cast<long long>(StoredBytes(Container)));
  return Entries > 0 ? 0 : 1;
}

int RunRead(const std::string& Container, const std::string& Tree) {
  const TDiskNames Names = ScanTree(Tree);
  const double T0 = Now();
  const TReadTotals Totals = ReadContainer(Container, &Names);
  // Opening, walking and reading; the comparison with the tree is left out.
  const double Seconds = Now() - T0 - Totals.CheckSeconds;
  std::printf("read files=%lld bytes=%lld seconds=%.3f mismatches=%lld\n", static_cast<long long>(Totals.Files),
              static_cast<long long>(Totals.Bytes), Seconds, static_cast<long long>(Totals.Mismatches));
  return Totals.Mismatches == 0 ? 0 : 1;
}

// A small tree for the micro benchmark: 48 files of text-like and random bytes in three folders.
class TSmallTree {
 public:
  TSmallTree() {
    const char* Base = std::getenv("TMPDIR");
    std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/sfs-import-bench-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) std::abort();
    FFolder = Template;
    uint32_t X = 12345;
    for (int F = 0; F < 48; ++F) {
      const std::string Dir = FFolder + "/tree/d" + std::to_string(F % 3);
      std::filesystem::create_directories(Dir);
      std::string Bytes(static_cast<size_t>(20000 + F * 3000), '\0');
      for (size_t I = 0; I < Bytes.size(); ++I) {
        X = X * 1103515245u + 12345u;
        Bytes[I] = F % 4 == 0 ? static_cast<char>(X >> 24) : "the quick brown fox jumps over a lazy dog\n"[(X >> 16) % 42];
      }
      FBytes += static_cast<int64_t>(Bytes.size());
      std::ofstream(Dir + "/f" + std::to_string(F) + ".txt", std::ios::binary) << Bytes;
    }
  }
  ~TSmallTree() {
    std::error_code Ignored;
    std::filesystem::remove_all(FFolder, Ignored);
  }
  std::string Tree() const { return FFolder + "/tree"; }
  std::string Container() const { return FFolder + "/bench.sfs"; }
  int64_t Bytes() const { return FBytes; }

 private:
  std::string FFolder;
  int64_t FBytes = 0;
};

TSmallTree& SmallTree() {
  static TSmallTree Tree;
  return Tree;
}

void BM_Import(benchmark::State& State) {
  const auto Method = static_cast<uint8_t>(State.range(0));
  for (auto _ : State) benchmark::DoNotOptimize(ImportTree(SmallTree().Tree(), SmallTree().Container(), Method));
  State.SetBytesProcessed(State.iterations() * SmallTree().Bytes());
  State.counters["ratio"] = static_cast<double>(StoredBytes(SmallTree().Container())) /
                            static_cast<double>(SmallTree().Bytes());
}
BENCHMARK(BM_Import)->Arg(0)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_ReadBack(benchmark::State& State) {
  ImportTree(SmallTree().Tree(), SmallTree().Container(), static_cast<uint8_t>(State.range(0)));
  for (auto _ : State) benchmark::DoNotOptimize(ReadContainer(SmallTree().Container(), nullptr).Bytes);
  State.SetBytesProcessed(State.iterations() * SmallTree().Bytes());
}
BENCHMARK(BM_ReadBack)->Arg(0)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfs

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "--import") == 0) return sfs::RunImport(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return sfs::RunRead(argv[2], argv[3]);
  } catch (const sfs::Exception& E) {
    std::fprintf(stderr, "import_bench: %s\n", E.what());
    return 1;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "--import") == 0 || std::strcmp(argv[1], "--read") == 0)) {
    std::fprintf(stderr, "usage: %s --import TREE CONTAINER METHOD | --read CONTAINER TREE\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
