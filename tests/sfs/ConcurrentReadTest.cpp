// Several threads reading one container at once, as a mounted archive is
// read. Its point is a clean run under ThreadSanitizer (scripts/tsan-test.sh);
// elsewhere it still checks every byte read.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "support/PoolThreads.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

std::vector<uint8_t> Content(size_t N, uint32_t Seed) {
  std::vector<uint8_t> B(N);
  std::mt19937 R(Seed);
  for (auto& X : B) X = static_cast<uint8_t>(R() % 11 + 'a');
  return B;
}

class ConcurrentReadTest : public TTempDirTest {};

TEST_F(ConcurrentReadTest, ThreadsReadFilesAndListingsOfOneContainer) {
  // Stored, zlib and PPM files, each of several blocks or pages.
  const struct {
    const char* Name;
    uint8_t Method;
    size_t Size;
  } kFiles[] = {{"/d/stored.bin", 0, 300000}, {"/d/zlib.bin", 1, 1200000}, {"/d/ppm.bin", 3, 150000}};
  const std::string Archive = FTemp.File("a.sfs");
  std::vector<std::vector<uint8_t>> Expected;
  TPoolThreads Pool(3);
  {
    TSingleFileSystem S(Archive, kModeCreate, "", "", "", 0);
    ASSERT_TRUE(S.ForceDirectories("d"));
    uint32_t Seed = 1;
    for (const auto& F : kFiles) {
      Expected.push_back(Content(F.Size, Seed++));
      TSFSFileStream W(&S, F.Name, kModeCreate, "", "", "", F.Method);
      // A load of several blocks is compressed on the pool while this thread writes.
      TMemoryStream Source{std::vector<uint8_t>(Expected.back())};
      W.LoadFromStream(Source);
    }
  }
  TContainerSettings Settings;
  Settings.CacheBytes = 64 << 10;  // a small cache: pages come and go while the threads read
  TSingleFileSystem S(Archive, kModeReadOnly, "", "", "", 0, Settings);
  const int32_t Shared = S.FileOpen(kFiles[0].Name, kModeReadOnly, "", "", "");
  ASSERT_GE(Shared, 0);

  std::atomic<int> Failures{0};
  auto Reader = [&](uint32_t Seed) {
    std::mt19937 R(Seed);
    std::vector<std::unique_ptr<TSFSFileStream>> Streams;
    for (const auto& F : kFiles) Streams.push_back(std::make_unique<TSFSFileStream>(&S, F.Name, kModeReadOnly, "", "", "", 0));
    std::vector<uint8_t> Got(70000);
    for (int I = 0; I < 40; ++I) {
      const size_t K = R() % std::size(kFiles);
      const std::vector<uint8_t>& Want = Expected[K];
      const int64_t Offset = R() % Want.size();
      const auto Count = static_cast<int32_t>(R() % Got.size());
      const int64_t Should = std::min<int64_t>(Count, static_cast<int64_t>(Want.size()) - Offset);
      // Every other read goes through the one handle all threads share.
      const int32_t N = K == 0 && I % 2 == 0 ? S.FileReadAt(Shared, Offset, Got.data(), Count)
                                             : Streams[K]->ReadAt(Offset, Got.data(), Count);
      if (N != Should || !std::equal(Got.begin(), Got.begin() + N, Want.begin() + Offset)) ++Failures;
      std::vector<TEntryInfo> Entries;
      TEntryInfo Info;
      if (!S.ListFolder("/d", Entries) || Entries.size() != std::size(kFiles) || !S.GetEntryInfo(kFiles[K].Name, Info))
        ++Failures;
    }
  };
  std::vector<std::thread> Threads;
  for (uint32_t T = 0; T < 4; ++T) Threads.emplace_back(Reader, T + 100);
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Failures.load(), 0);
  S.FileClose(Shared);
}

}  // namespace
}  // namespace sfs
