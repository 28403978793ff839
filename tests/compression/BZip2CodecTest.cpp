/*
 * Checks the bzip2 codec against libbz2's own one-shot calls in both directions: the library
 * decodes what the codec writes, and the codec decodes what the library writes. Pattern supplies
 * the same input on every run. The later tests turn to failures: which error type and text is
 * raised, that the output is left empty, and that an oversized stream cannot grow the buffer.
 */
#include "compression/BZip2Codec.h"
#include "support/ErrorText.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sfs {
namespace {

// An xorshift generator with a fixed seed drives both kinds of data. Random keeps its low byte;
// otherwise a 15-character phrase repeats, and a byte goes up by one when X divides by 5, so 'f'
// becomes 'g' and the text is compressible but not purely periodic.
std::vector<uint8_t> Pattern(size_t Size, bool Random) {
  std::vector<uint8_t> B(Size);
  uint32_t X = 88172645u;
  for (size_t I = 0; I < Size; ++I) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B[I] = Random ? static_cast<uint8_t>(X) : static_cast<uint8_t>("free space map "[I % 15] + (X % 5 == 0));
  }
  return B;
}

// Decodes with the library's own one-shot call, so our output must be a standard bzip2 stream.
std::vector<uint8_t> OneShotDecompress(std::vector<uint8_t> Packed, size_t Expected) {
  // The spare byte lets a stream that decodes to one byte too many come back whole and fail the
  // caller's comparison, and keeps the buffer non-empty when Expected is 0.
  std::vector<char> Out(Expected + 1);
  unsigned OutLen = static_cast<unsigned>(Out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(Out.data(), &OutLen, reinterpret_cast<char*>(Packed.data()),
                                       static_cast<unsigned>(Packed.size()), 0, 0),
            BZ_OK);
  return std::vector<uint8_t>(Out.begin(), Out.begin() + OutLen);
}

TEST(BZip2Codec, WritesStandardStreamsWithTheBlockSizeInTheHeader) {
  for (bool Random : {false, true}) {
    const std::vector<uint8_t> In = Pattern(250000, Random);
    // At size 2 a block holds about 200000 bytes, so the input needs two blocks; at 6 and 9 it
    // fits in one.
    for (int32_t BlockSize : {2, 6, 9}) {
      SCOPED_TRACE(testing::Message() << "block size " << BlockSize << (Random ? " random" : " text"));
      std::vector<uint8_t> Out;
      int32_t OutSize = 0;
      BZip2CompressBuffer(In.data(), int32_t(In.size()), Out, BlockSize, OutSize);
      ASSERT_EQ(OutSize, int32_t(Out.size()));
      ASSERT_GE(Out.size(), 4u);
      EXPECT_EQ(std::string(Out.begin(), Out.begin() + 4), "BZh" + std::to_string(BlockSize));
      EXPECT_EQ(OneShotDecompress(Out, In.size()), In);
      // Random bytes do not shrink, so the stream's overhead makes it larger than the input, and
      // the codec must have room for that.
      if (Random) {
        EXPECT_GT(OutSize, int32_t(In.size()));
      }
    }
  }
}

TEST(BZip2Codec, ReadsForeignStreamsWithAndWithoutAnExpectedSize) {
  std::vector<uint8_t> In = Pattern(300000, false);
  std::vector<char> Packed(In.size() + 10000);
  unsigned PackedLen = static_cast<unsigned>(Packed.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(Packed.data(), &PackedLen, reinterpret_cast<char*>(In.data()),
                                     static_cast<unsigned>(In.size()), 1, 0, 0),
            BZ_OK);
  // The estimate is only a hint when it is too large or 0: OutSize and Out must still give the
  // true length.
  for (int32_t Estimate : {int32_t(In.size()), int32_t(In.size()) + 777, 0}) {
    SCOPED_TRACE(testing::Message() << "estimate " << Estimate);
    std::vector<uint8_t> Out;
    int32_t OutSize = 0;
    BZip2DecompressBuffer(Packed.data(), int32_t(PackedLen), Estimate, OutSize, Out);
    EXPECT_EQ(OutSize, int32_t(In.size()));
    EXPECT_EQ(Out, In);
  }
}

TEST(BZip2Codec, FailuresRaiseTheCodecErrorsWithTheLibraryCode) {
  const std::vector<uint8_t> In = Pattern(400000, false);
  std::vector<uint8_t> Packed, Out;
  int32_t PackedSize = 0, OutSize = 0;
  BZip2CompressBuffer(In.data(), int32_t(In.size()), Packed, 2, PackedSize);  // two blocks
  const int32_t Size = int32_t(In.size());
  const uint8_t Garbage[] = {'B', 'Z', 'x', '9', 0, 0};

  // The codes are libbz2's: -7 unexpected end, -8 output full, -5 bad magic. Cutting 6 bytes
  // removes the final checksum and part of the end mark but leaves the data blocks whole, so that
  // case shows that complete data without its ending is still refused.
  const struct {
    std::string What;
    std::function<void()> Call;
    std::string Text;
  } kCases[] = {
      {"cut inside the first block", [&] { BZip2DecompressBuffer(Packed.data(), 100, Size, OutSize, Out); },
       "error -7"},
      {"cut before the end marker", [&] { BZip2DecompressBuffer(Packed.data(), PackedSize - 6, Size, OutSize, Out); },
       "error -7"},
      {"cut, size unknown", [&] { BZip2DecompressBuffer(Packed.data(), PackedSize / 2, 0, OutSize, Out); },
       "error -7"},
      {"empty", [&] { BZip2DecompressBuffer(Packed.data(), 0, Size, OutSize, Out); }, "error -7"},
      {"longer than expected", [&] { BZip2DecompressBuffer(Packed.data(), PackedSize, Size - 1, OutSize, Out); },
       "error -8"},
      {"not a bzip2 stream", [&] { BZip2DecompressBuffer(Garbage, 6, Size, OutSize, Out); }, "error -5"},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.What);
    // Three old bytes go in first, so the empty check proves that the failing call cleared them.
    Out.assign(3, 1);
    EXPECT_EQ(ErrorText<EBZDecompressionError>(C.Call), C.Text);
    EXPECT_TRUE(Out.empty());
  }
  EXPECT_EQ(ErrorText<EBZCompressionError>([&] { BZip2CompressBuffer(In.data(), 100, Out, 0, OutSize); }),
            "error -2");
  EXPECT_TRUE(Out.empty());
  EXPECT_EQ(ErrorText<EBZip2Error>([] { BZip2InternalError(1007); }), "Compression Error 1007");
}

TEST(BZip2Codec, AStreamLongerThanExpectedFailsWithinTheExpectedBuffer) {
  const std::vector<uint8_t> Zeros(8 << 20, 0);
  std::vector<uint8_t> Packed, Out;
  int32_t PackedSize = 0, OutSize = 0;
  BZip2CompressBuffer(Zeros.data(), int32_t(Zeros.size()), Packed, 9, PackedSize);
  ASSERT_LT(PackedSize, 1000);
  EXPECT_THROW(BZip2DecompressBuffer(Packed.data(), PackedSize, 4096, OutSize, Out), EBZDecompressionError);
  // Capacity shows that the decoder stopped at the limit: checking the length only after unpacking
  // all 8 MiB would leave a far larger buffer.
  EXPECT_LE(Out.capacity(), 4096u);
}

}  // namespace
}  // namespace sfs
