// The streams a read-only mount keeps between reads by path: which stream a
// read takes, what is kept, and that every read returns the file's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "support/TempDir.h"
#include "tools/sfs/StreamPool.h"

namespace sfs::cli {
namespace {

using TBytes = std::vector<uint8_t>;

constexpr int kFiles = 12;
constexpr int32_t kChunk = 10'000;

TBytes Contents(int File) {
  TBytes B(static_cast<size_t>(60'000 + File * 1000));
  std::mt19937 R(static_cast<uint32_t>(File));
  for (auto& X : B) X = static_cast<uint8_t>("abcdefgh \n"[R() % 10]);
  return B;
}

std::string PathOf(int File) { return "/f" + std::to_string(File); }

// Files /f0 .. /f11, even ones compressed (several blocks), odd ones stored.
class StreamPoolTest : public TTempDirTest {
 protected:
  void SetUp() override {
    TTempDirTest::SetUp();
    const std::string Archive = FTemp.File("a.sfs");
    {
      TSingleFileSystem S(Archive, kModeCreate, "", "", "", 0);
      for (int F = 0; F < kFiles; ++F) {
        const TBytes B = Contents(F);
        TSFSFileStream W(&S, PathOf(F), kModeCreate, "", "", "", F % 2 == 0 ? 1 : 0);
        W.WriteBuffer(B.data(), static_cast<int32_t>(B.size()));
      }
    }
    FSystem = std::make_unique<TSingleFileSystem>(Archive, kModeReadOnly, "", "", "", 0);
  }

  std::unique_ptr<TSFSFileStream> Open(const std::string& Path) {
    if (Path == "/refused") return nullptr;
    return std::make_unique<TSFSFileStream>(FSystem.get(), Path, kModeReadOnly, "", "", "", 0);
  }

  TStreamPool MakePool(size_t Capacity, size_t PerPath, size_t Unread) {
    return TStreamPool(Capacity, PerPath, Unread, [this](const std::string& P) { return Open(P); });
  }

  // Reads kChunk bytes of File at Offset through Pool and checks them.
  static void ExpectRead(TStreamPool& Pool, int File, int64_t Offset) {
    const TBytes Want = Contents(File);
    TBytes Got(kChunk);
    const std::optional<int32_t> N = Pool.ReadAt(PathOf(File), Offset, Got.data(), kChunk);
    ASSERT_TRUE(N.has_value());
    const int64_t Left = std::max<int64_t>(static_cast<int64_t>(Want.size()) - Offset, 0);
    ASSERT_EQ(*N, std::min<int64_t>(kChunk, Left)) << "file " << File << " at " << Offset;
    if (*N > 0) {
      EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + *N, Want.begin() + Offset)) << File << " at " << Offset;
    }
  }

  std::unique_ptr<TSingleFileSystem> FSystem;
};

// Two readers of one compressed file, far apart and taking turns, keep a
// stream each: neither takes the other's (and so its decoded block). A third
// reader elsewhere, once the file has its share of streams, reuses one.
TEST_F(StreamPoolTest, ReadersOfOneFileKeepTheirOwnStreams) {
  TStreamPool Pool = MakePool(8, 2, 8);
  for (int64_t Step = 0; Step < 3; ++Step) {
    ExpectRead(Pool, 0, Step * kChunk);
    ExpectRead(Pool, 0, 40'000 + Step * kChunk);
  }
  EXPECT_EQ(Pool.OpenedCount(), 2U);
  ExpectRead(Pool, 0, 25'000);
  ExpectRead(Pool, 0, 59'000);  // runs past the end: a short read
  ExpectRead(Pool, 0, 70'000);  // beyond the end: nothing
  EXPECT_EQ(Pool.OpenedCount(), 2U);
  EXPECT_EQ(Pool.KeptCount(), 2U);
}

// More files than the pool keeps: the least recently read go, and reading
// them again opens them again with the right bytes.
TEST_F(StreamPoolTest, KeepsAtMostItsCapacity) {
  TStreamPool Pool = MakePool(4, 2, 4);
  for (int Round = 0; Round < 2; ++Round)
    for (int F = 0; F < kFiles; ++F) {
      ExpectRead(Pool, F, 0);
      ExpectRead(Pool, F, kChunk);
      EXPECT_LE(Pool.KeptCount(), 4U);
    }
  EXPECT_EQ(Pool.OpenedCount(), 2U * kFiles);
}

// Streams handed in by a listing serve the first reads of their files; the
// oldest beyond the unread limit are dropped, and read ones never push out
// unread ones.
TEST_F(StreamPoolTest, HandedInStreamsServeFirstReads) {
  TStreamPool Pool = MakePool(2, 2, 4);
  for (int F = 0; F < 6; ++F) Pool.Offer(PathOf(F), Open(PathOf(F)));
  Pool.Offer(PathOf(5), Open(PathOf(5)));  // already there: dropped
  EXPECT_EQ(Pool.KeptCount(), 4U);
  for (int F = 5; F >= 0; --F) ExpectRead(Pool, F, 0);
  EXPECT_EQ(Pool.OpenedCount(), 2U);  // /f0 and /f1 were dropped
  EXPECT_EQ(Pool.KeptCount(), 2U);
  Pool.Offer(PathOf(7), nullptr);
  EXPECT_EQ(Pool.KeptCount(), 2U);
}

TEST_F(StreamPoolTest, ARefusedOpenIsNoReadAndKeepsNothing) {
  TStreamPool Pool = MakePool(4, 2, 4);
  uint8_t Buf[16];
  EXPECT_FALSE(Pool.ReadAt("/refused", 0, Buf, sizeof Buf).has_value());
  EXPECT_EQ(Pool.KeptCount(), 0U);
  EXPECT_THROW(Pool.ReadAt("/missing", 0, Buf, sizeof Buf), std::exception);
  EXPECT_EQ(Pool.KeptCount(), 0U);
}

// Several threads at once over a pool smaller than their files: every read
// returns the right bytes (run under the sanitizers, this also checks that
// no stream is used by two reads at once or freed under one).
TEST_F(StreamPoolTest, SeveralThreadsReadAtOnce) {
  TStreamPool Pool = MakePool(3, 2, 3);
  std::atomic<int> Bad{0};
  std::vector<std::thread> Threads;
  for (uint32_t T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      std::mt19937 R(T);
      TBytes Got(kChunk);
      for (int I = 0; I < 200; ++I) {
        const int F = static_cast<int>(R() % kFiles);
        const TBytes Want = Contents(F);
        const int64_t Offset = R() % Want.size();
        const std::optional<int32_t> N = Pool.ReadAt(PathOf(F), Offset, Got.data(), kChunk);
        const auto Should = std::min<int64_t>(kChunk, static_cast<int64_t>(Want.size()) - Offset);
        if (!N || *N != Should || !std::equal(Got.begin(), Got.begin() + *N, Want.begin() + Offset)) ++Bad;
      }
    });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Bad.load(), 0);
  EXPECT_LE(Pool.KeptCount(), 3U);
}

}  // namespace
}  // namespace sfs::cli
