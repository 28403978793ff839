/*
 * Checks the zlib buffer codec against the zlib library itself, so a mistake shared by compressor
 * and decompressor cannot hide. Generated bytes go through ZlibCompressBuffer and back through
 * uncompress, or through compress2 and back through ZlibDecompressBuffer. The remaining tests feed
 * damaged or over-long streams and look at the exception type, the cleared output and the buffer
 * growth.
 */
#include "compression/ZlibCodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace sfs {
namespace {

// A 32-bit xorshift generator with a fixed nonzero seed gives the same data on each run; a zero
// state would stay zero. Random keeps the low byte, which deflate cannot shrink. Otherwise a
// 16-character phrase repeats, with a character raised by one when the state divides by 7.
std::vector<uint8_t> Pattern(size_t Size, bool Random) {
  std::vector<uint8_t> B(Size);
  uint32_t X = 2463534242u;
  for (size_t I = 0; I < Size; ++I) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B[I] = Random ? static_cast<uint8_t>(X) : static_cast<uint8_t>("container pages "[I % 16] + (X % 7 == 0));
  }
  return B;
}

// Decodes with the library's own one-shot call, so our output must be a standard zlib stream.
std::vector<uint8_t> Uncompress(const std::vector<uint8_t>& Packed, size_t Expected) {
  // With one spare byte, a stream that decodes one byte too long still returns Z_OK, and the
  // caller's comparison then shows the wrong length.
  std::vector<uint8_t> Out(Expected + 1);
  uLongf OutLen = Out.size();
  EXPECT_EQ(uncompress(Out.data(), &OutLen, Packed.data(), Packed.size()), Z_OK);
  Out.resize(OutLen);
  return Out;
}

TEST(ZlibCodec, WritesStandardStreamsWithTheLevelInTheHeader) {
  // RFC 1950 header: 0x78 = deflate with a 32 KiB window, then FLEVEL in the top bits of FLG.
  const struct {
    int32_t Level;
    // The low five bits make the two header bytes, read as one big-endian number, a multiple of
    // 31: 0x785E is 30814, or 31 * 994. The top two bits are 0, 1 and 3 for these levels.
    uint8_t Flags;
  } kLevels[] = {{1, 0x01}, {5, 0x5E}, {9, 0xDA}};
  for (bool Random : {false, true}) {
    const std::vector<uint8_t> In = Pattern(200000, Random);
    for (const auto& L : kLevels) {
      SCOPED_TRACE(testing::Message() << "level " << L.Level << (Random ? " random" : " text"));
      std::vector<uint8_t> Out;
      int32_t OutSize = 0;
      ZlibCompressBuffer(In.data(), int32_t(In.size()), Out, L.Level, OutSize);
      ASSERT_EQ(OutSize, int32_t(Out.size()));
      ASSERT_GE(Out.size(), 6u);
      EXPECT_EQ(Out[0], 0x78);
      EXPECT_EQ(Out[1], L.Flags);
      EXPECT_EQ(Uncompress(Out, In.size()), In);
      if (Random) {
        EXPECT_GT(OutSize, int32_t(In.size()));  // grew past the input: still a whole stream
      }
    }
  }
}

TEST(ZlibCodec, ReadsForeignStreamsWithAndWithoutAnExpectedSize) {
  const std::vector<uint8_t> In = Pattern(300000, false);
  std::vector<uint8_t> Packed(compressBound(In.size()));
  uLongf PackedLen = Packed.size();
  ASSERT_EQ(compress2(Packed.data(), &PackedLen, In.data(), In.size(), 6), Z_OK);
  // An exact size, one that is too large, and 0 for unknown; the output must end at the real
  // length each time.
  for (int32_t Estimate : {int32_t(In.size()), int32_t(In.size()) + 4096, 0}) {
    SCOPED_TRACE(testing::Message() << "estimate " << Estimate);
    std::vector<uint8_t> Out;
    int32_t OutSize = 0;
    ZlibDecompressBuffer(Packed.data(), int32_t(PackedLen), Estimate, OutSize, Out);
    EXPECT_EQ(OutSize, int32_t(In.size()));
    EXPECT_EQ(Out, In);
  }
}

TEST(ZlibCodec, FailuresRaiseTheCodecErrorsAndLeaveNoOutput) {
  const std::vector<uint8_t> In = Pattern(10000, false);
  std::vector<uint8_t> Packed, Out;
  int32_t PackedSize = 0, OutSize = 0;
  ZlibCompressBuffer(In.data(), 10000, Packed, 9, PackedSize);

  const std::vector<std::pair<std::string, int32_t>> kBadStreams = {
      {"cut short", PackedSize - 5}, {"header only", 2}, {"empty", 0}};
  for (const auto& [What, Cut] : kBadStreams) {
    SCOPED_TRACE(What);
    for (int32_t Estimate : {10000, 0}) {
      // Stale content goes in first, so an empty vector afterwards proves that the failing call
      // cleared it.
      Out.assign(3, 1);
      try {
        ZlibDecompressBuffer(Packed.data(), Cut, Estimate, OutSize, Out);
        ADD_FAILURE() << "no error";
      } catch (const EDecompressionError& E) {
        EXPECT_STREQ(E.what(), "error");
      }
      EXPECT_TRUE(Out.empty());
    }
  }
  const uint8_t Garbage[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_THROW(ZlibDecompressBuffer(Garbage, 5, 100, OutSize, Out), EDecompressionError);
  try {
    ZlibCompressBuffer(In.data(), 10000, Out, 42, OutSize);
    ADD_FAILURE() << "no error";
  } catch (const ECompressionError& E) {
    EXPECT_STREQ(E.what(), "error");
    EXPECT_NE(dynamic_cast<const EZlibError*>(&E), nullptr);
    EXPECT_NE(dynamic_cast<const Exception*>(&E), nullptr);
  }
  EXPECT_TRUE(Out.empty());
}

TEST(ZlibCodec, AStreamLongerThanExpectedFailsWithinTheExpectedBuffer) {
  const std::vector<uint8_t> Zeros(8 << 20, 0);  // about 8 KiB packed
  std::vector<uint8_t> Packed, Out;
  int32_t PackedSize = 0, OutSize = 0;
  ZlibCompressBuffer(Zeros.data(), int32_t(Zeros.size()), Packed, 9, PackedSize);
  for (int32_t Expected : {1, 4096, int32_t(Zeros.size()) - 1}) {
    SCOPED_TRACE(Expected);
    // A new vector per round keeps earlier capacity out of the measurement. Clearing a vector does
    // not give capacity back, so growth past Expected would still show.
    std::vector<uint8_t> Fresh;
    EXPECT_THROW(ZlibDecompressBuffer(Packed.data(), PackedSize, Expected, OutSize, Fresh), EDecompressionError);
    EXPECT_LE(Fresh.capacity(), size_t(Expected));
  }
  ZlibDecompressBuffer(Packed.data(), PackedSize, int32_t(Zeros.size()), OutSize, Out);
  EXPECT_EQ(OutSize, int32_t(Zeros.size()));
}

}  // namespace
}  // namespace sfs
