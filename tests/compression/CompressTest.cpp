#include "compression/Compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace sfs {
namespace {

std::vector<uint8_t> SampleText(size_t Size) {
  static const char* const kWords[] = {"page ", "block ", "header ", "archive ", "folder ", "stream\n", "the ", "of "};
  std::vector<uint8_t> B;
  uint32_t X = 12345;
  while (B.size() < Size) {
    X = X * 1103515245u + 12345u;
    const char* W = kWords[(X >> 16) % 8];
    B.insert(B.end(), W, W + std::strlen(W));
  }
  B.resize(Size);
  return B;
}

struct TMethodCase {
  int Method;
  int32_t BlockSize;
  bool Works;
  bool Ppm;
};

constexpr TMethodCase kMethods[] = {
    {0, 0x100000, true, false},  {1, 0x80000, true, false},   {2, 0x100000, true, false},
    {3, 0x100000, true, true},   {4, 0x180000, true, true},   {5, 0x180000, true, false},
    {6, 0x80000, true, true},    {7, 0x80000, true, false},   {8, 0x100000, true, false},
    {9, 0x180000, true, false},  {10, 0x100000, false, false}, {200, 0x100000, false, false},
    {255, 0x100000, false, false},
};

class CompressMethods : public testing::TestWithParam<TMethodCase> {};

TEST_P(CompressMethods, TableRow) {
  const TMethodCase& C = GetParam();
  const auto Method = static_cast<uint8_t>(C.Method);
  EXPECT_EQ(BlockSizeForMethod(Method), C.BlockSize);

  const std::vector<uint8_t> In = SampleText(70000);
  const auto InSize = static_cast<int32_t>(In.size());

  // Nothing to compress, or nothing expected: false for every method, sizes untouched.
  std::vector<uint8_t> Dest;
  int32_t DestSize = -77;
  EXPECT_FALSE(CompressBuffer(In.data(), 0, Dest, Method, DestSize));
  EXPECT_EQ(DestSize, -77);
  DestSize = 0;
  EXPECT_FALSE(DecompressBuffer(In.data(), InSize, Dest, Method, DestSize));

  if (!C.Works) {
    EXPECT_FALSE(CompressBuffer(In.data(), InSize, Dest, Method, DestSize));
    EXPECT_EQ(DestSize, 0);
    DestSize = InSize;
    EXPECT_FALSE(DecompressBuffer(In.data(), InSize, Dest, Method, DestSize));
    return;
  }

  std::vector<uint8_t> First, Second;
  int32_t FirstSize = 0, SecondSize = 0;
  ASSERT_TRUE(CompressBuffer(In.data(), InSize, First, Method, FirstSize));
  ASSERT_TRUE(CompressBuffer(In.data(), InSize, Second, Method, SecondSize));
  EXPECT_EQ(FirstSize, static_cast<int32_t>(First.size()));
  EXPECT_EQ(First, Second);
  if (Method != kMethodStored) {
    EXPECT_LT(FirstSize, InSize / 2);
  }

  std::vector<uint8_t> Out;
  int32_t OutSize = InSize;
  ASSERT_TRUE(DecompressBuffer(First.data(), FirstSize, Out, Method, OutSize));
  EXPECT_EQ(OutSize, InSize);
  EXPECT_EQ(Out, In);
}

INSTANTIATE_TEST_SUITE_P(All, CompressMethods, testing::ValuesIn(kMethods),
                         [](const testing::TestParamInfo<TMethodCase>& I) {
                           return "Method" + std::to_string(I.param.Method);
                         });

// The codec settings of the method table are part of the stored format: a zlib
// method's blocks are zlib's own bytes at its level (the level also shows in
// the stream header), a bzip2 method's header names its block size.
TEST(CompressBuffer, EachMethodCompressesWithItsTableSettings) {
  const std::vector<uint8_t> In = SampleText(200000);
  const auto N = static_cast<int32_t>(In.size());
  const struct {
    uint8_t Method;
    int Level;
    uint8_t Flags;
  } kZlib[] = {{1, 1, 0x01}, {2, 5, 0x5E}, {5, 9, 0xDA}};
  for (const auto& C : kZlib) {
    SCOPED_TRACE(int(C.Method));
    std::vector<uint8_t> Out;
    int32_t Size = 0;
    ASSERT_TRUE(CompressBuffer(In.data(), N, Out, C.Method, Size));
    ASSERT_GE(Size, 2);
    EXPECT_EQ(Out[0], 0x78);
    EXPECT_EQ(Out[1], C.Flags);
    uLongf Length = compressBound(static_cast<uLong>(N));
    std::vector<uint8_t> Want(Length);
    ASSERT_EQ(compress2(Want.data(), &Length, In.data(), static_cast<uLong>(N), C.Level), Z_OK);
    Want.resize(Length);
    EXPECT_EQ(Out, Want);
  }
  for (const auto& [Method, Header] : {std::pair<uint8_t, std::string>{7, "BZh2"}, {8, "BZh6"}, {9, "BZh9"}}) {
    SCOPED_TRACE(int(Method));
    std::vector<uint8_t> Out;
    int32_t Size = 0;
    ASSERT_TRUE(CompressBuffer(In.data(), N, Out, Method, Size));
    EXPECT_EQ(std::string(Out.begin(), Out.begin() + 4), Header);
  }
}

TEST(CompressBuffer, CodecStateKeptBetweenBuffersWritesTheSameBytes) {
  // Codec state and work areas are reused between calls; what was compressed
  // before must not show in the next result.
  const std::vector<uint8_t> A = SampleText(70000);
  std::vector<uint8_t> B(90000);
  for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 7919 >> 3);
  for (uint8_t Method : {1, 2, 5, 7, 8, 9}) {
    SCOPED_TRACE(int(Method));
    std::vector<uint8_t> First, Between, Again;
    int32_t N1 = 0, N2 = 0, N3 = 0;
    ASSERT_TRUE(CompressBuffer(A.data(), int32_t(A.size()), First, Method, N1));
    ASSERT_TRUE(CompressBuffer(B.data(), int32_t(B.size()), Between, Method, N2));
    ASSERT_TRUE(CompressBuffer(A.data(), int32_t(A.size()), Again, Method, N3));
    EXPECT_EQ(First, Again);
  }
}

TEST(CompressBuffer, StoredDecompressionReportsTheStoredSizeWhateverWasExpected) {
  const std::vector<uint8_t> In = SampleText(300);
  std::vector<uint8_t> Out;
  int32_t OutSize = 5;
  ASSERT_TRUE(DecompressBuffer(In.data(), 300, Out, kMethodStored, OutSize));
  EXPECT_EQ(OutSize, 300);
  EXPECT_EQ(Out, In);
}

TEST(CompressBuffer, DecompressionNeverProducesMoreThanExpected) {
  // 1 MiB of zeros shrinks to a few KiB; a block claiming 1000 bytes must not
  // inflate them, and is told apart from a damaged one by its size.
  const std::vector<uint8_t> Zeros(1 << 20, 0);
  for (uint8_t Method : {1, 3, 5, 7, 9}) {
    SCOPED_TRACE(testing::Message() << "method " << int(Method));
    std::vector<uint8_t> Packed, Out;
    int32_t PackedSize = 0;
    ASSERT_TRUE(CompressBuffer(Zeros.data(), int32_t(Zeros.size()), Packed, Method, PackedSize));
    int32_t OutSize = 1000;
    EXPECT_TRUE(DecompressBuffer(Packed.data(), PackedSize, Out, Method, OutSize));
    EXPECT_EQ(OutSize, 1001);
    EXPECT_LE(Out.capacity(), 1000u);
    // A shorter result is reported, not refused: the stream compares sizes itself.
    OutSize = int32_t(Zeros.size()) + 10;
    ASSERT_TRUE(DecompressBuffer(Packed.data(), PackedSize, Out, Method, OutSize));
    EXPECT_EQ(OutSize, int32_t(Zeros.size()));
  }
}

TEST(CompressBuffer, DamagedOrCutShortBlocksFailWithoutThrowing) {
  const std::vector<uint8_t> In = SampleText(50000);
  for (uint8_t Method : {1, 2, 5, 7, 8, 9}) {
    SCOPED_TRACE(testing::Message() << "method " << int(Method));
    std::vector<uint8_t> Packed, Out;
    int32_t PackedSize = 0;
    ASSERT_TRUE(CompressBuffer(In.data(), 50000, Packed, Method, PackedSize));
    for (int32_t Cut : {0, 1, PackedSize / 2, PackedSize - 1}) {
      int32_t OutSize = 50000;
      EXPECT_FALSE(DecompressBuffer(Packed.data(), Cut, Out, Method, OutSize)) << "cut at " << Cut;
    }
    Packed[PackedSize / 2] ^= 0x55;
    // The stream's own check (Adler-32, block CRC) catches a flipped byte, or
    // the damage decodes to more than the block holds.
    int32_t OutSize = 50000;
    EXPECT_FALSE(DecompressBuffer(Packed.data(), PackedSize, Out, Method, OutSize) && OutSize == 50000);
  }
}

}  // namespace
}  // namespace sfs
