#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "compression/PpmCoder.h"

namespace sfs {
namespace {

// Replays tests/data/ppm-corpus/: inputs that once made the decoder or the
// round trip fail, and a few seeds. Each file goes through the same checks as
// the fuzz target: the decoder stays inside a bounded buffer, and the bytes
// themselves survive compression at the order and memory their first byte picks.
TEST(PpmCorpus, EveryFileDecodesInBoundsAndRoundTrips) {
  constexpr int32_t kCapacity = 1 << 16;
  constexpr size_t kGuard = 16;
  const std::filesystem::path Dir = std::filesystem::path(SFS_TEST_DATA_DIR) / "ppm-corpus";
  int Files = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
    if (!Entry.is_regular_file()) continue;
    SCOPED_TRACE(Entry.path().filename().string());
    std::ifstream F(Entry.path(), std::ios::binary);
    const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
    const int32_t Size = static_cast<int32_t>(Data.size());
    ++Files;

    std::vector<uint8_t> Out(kCapacity + kGuard, 0xCC);
    const int32_t N = PpmDecompress(Data.data(), Size, Out.data(), kCapacity);
    EXPECT_GE(N, 0);
    EXPECT_LE(N, kCapacity);
    EXPECT_EQ(std::vector<uint8_t>(Out.begin() + kCapacity, Out.end()), std::vector<uint8_t>(kGuard, 0xCC));

    if (Data.empty()) continue;
    const int32_t Order = 2 + Data[0] % 15;
    const int32_t MemoryMB = 1 + (Data[0] >> 7);
    std::vector<uint8_t> Stream(Data.size() * 2 + 64);
    const int32_t Coded =
        PpmCompress(Data.data(), Size, Stream.data(), static_cast<int32_t>(Stream.size()), MemoryMB, Order);
    ASSERT_GT(Coded, 0);
    std::vector<uint8_t> Back(Data.size());
    EXPECT_EQ(PpmDecompress(Stream.data(), Coded, Back.data(), Size), Size);
    EXPECT_EQ(Back, Data);
  }
  EXPECT_GT(Files, 0);
}

}  // namespace
}  // namespace sfs
