/*
 * Pins the checksum routines to known check values, then compares them with separate oracles over
 * unaligned starts and short tails. The last two tests cover carrying a CRC from one call to the
 * next and comparing a stored value with a computed one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/Checksum.h"
#include "support/Oracles.h"

namespace sfs {
namespace {

TEST(Checksum, KnownValues) {
  const std::string Digits = "123456789";
  EXPECT_EQ(ComputeChecksum(Digits.data(), 9, kChecksumCrc16), 0xBB3Du);
  std::vector<uint8_t> Zeros(244, 0);
  EXPECT_EQ(ComputeChecksum(Zeros.data(), 244, kChecksumXor), 0u);
  // Two little-endian words, 1 and 2, fold to 3. The ninth byte is no whole word and is left out,
  // or the result would be 0; three bytes hold no whole word at all.
  const uint8_t Words[] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(ComputeChecksum(Words, 9, kChecksumXor), 3u);
  EXPECT_EQ(ComputeChecksum(Words, 3, kChecksumXor), 0u);
  EXPECT_EQ(ComputeChecksum(Words, 9, 7), 0u);
  // CRC-32 with the usual pre- and post-inversion done by the caller.
  EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, Digits.data(), 9), 0xCBF43926u);
}

TEST(Checksum, MatchesOraclesOnLengthsOffsetsAndAPage) {
  std::vector<uint8_t> B(4096 + 16);
  for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 131 + 7);
  for (size_t Offset : {0, 1, 3}) {
    for (size_t N : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 4064, 4096}) {
      SCOPED_TRACE(testing::Message() << "offset " << Offset << " length " << N);
      EXPECT_EQ(ComputeChecksum(B.data() + Offset, int32_t(N), kChecksumXor), XorChecksumOracle(B.data() + Offset, N));
      EXPECT_EQ(ComputeChecksum(B.data() + Offset, int32_t(N), kChecksumCrc16), Crc16Oracle(B.data() + Offset, N));
    }
  }
}

TEST(Checksum, Crc16ContinuesAcrossCallsAndIgnoresEmptyInput) {
  std::vector<uint8_t> B(1000);
  for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I ^ 0x5A);
  uint16_t Whole = UpdateCrc16(0x1234, B.data(), 1000);
  // The returned value is the whole state, so splitting at the odd position 377 must not change
  // the result.
  EXPECT_EQ(UpdateCrc16(UpdateCrc16(0x1234, B.data(), 377), B.data() + 377, 623), Whole);
  EXPECT_EQ(UpdateCrc16(0x1234, nullptr, 10), 0x1234);
  EXPECT_EQ(UpdateCrc16(0x1234, B.data(), 0), 0x1234);
  EXPECT_EQ(UpdateCrc16(0x1234, B.data(), -5), 0x1234);
}

TEST(Checksum, VerifyComparesAllBitsAndSkipsUnknownTypes) {
  const std::string Digits = "123456789";
  EXPECT_TRUE(VerifyChecksum(Digits.data(), 9, kChecksumCrc16, 0xBB3D));
  // The low 16 bits match, but the stored value is compared at full width.
  EXPECT_FALSE(VerifyChecksum(Digits.data(), 9, kChecksumCrc16, 0x0001BB3D));
  // For an unknown type the stored value is not compared, not even with the 0 that ComputeChecksum
  // returns.
  EXPECT_TRUE(VerifyChecksum(Digits.data(), 9, 7, 0xDEADBEEF));
  EXPECT_TRUE(VerifyChecksum(Digits.data(), 9, kChecksumXor, ComputeChecksum(Digits.data(), 9, kChecksumXor)));
  EXPECT_FALSE(VerifyChecksum(Digits.data(), 9, kChecksumXor, 1));
}

}  // namespace
}  // namespace sfs
