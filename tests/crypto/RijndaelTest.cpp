/*
 * Checks the block cipher at two levels: the TCipher_Rijndael class and the core functions beneath
 * it, which take a schedule and a path explicitly. Each path that the machine offers must give the
 * same cipher text from the same expanded key. Other tests fix the layout of the schedule, the
 * treatment of odd key lengths, and the starting vector that Init derives when it is given none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/Rijndael.h"
#include "crypto/RijndaelCore.h"

namespace sfs {
namespace {

using test::FromHex;
using test::ToHex;

// One plain block for all the known answers, so the results differ by key alone.
const char* kPlain = "00112233445566778899aabbccddeeff";

struct TKnownAnswer {
  const char* Key;
  int32_t Rounds;
  const char* Cipher;
};

// Other tests use these rows by index: 0 is the 16-byte key and 2 the 32-byte key.
const TKnownAnswer kKnownAnswers[] = {
    {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    // The long-key expansion of this cipher is not the standard one.
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14, "7db8ca4ebc1555cd9b4e8c321b572299"},
};

std::vector<TRijndaelPath> Paths() {
  std::vector<TRijndaelPath> P{TRijndaelPath::Portable};
  // AES-NI instructions fault on a processor that lacks them, so this path is listed only after
  // asking. Elsewhere the tests run on the portable path alone.
  if (RijndaelAesNiAvailable()) P.push_back(TRijndaelPath::AesNi);
  return P;
}

TEST(Rijndael, KnownAnswersOnEveryPath) {
  for (const auto& KA : kKnownAnswers) {
    auto Key = FromHex(KA.Key);
    SCOPED_TRACE(Key.size());
    TCipher_Rijndael C;
    C.Init(Key.data(), static_cast<int32_t>(Key.size()), nullptr);
    EXPECT_EQ(C.RoundCount(), KA.Rounds);
    auto Block = FromHex(kPlain);
    // Enciphering and deciphering overwrite the block, so each round trip starts from a newly
    // parsed copy.
    C.EncryptBlock(Block.data());
    EXPECT_EQ(ToHex(Block), KA.Cipher);
    C.DecryptBlock(Block.data());
    EXPECT_EQ(ToHex(Block), kPlain);

    for (TRijndaelPath Path : Paths()) {
      SCOPED_TRACE(Path == TRijndaelPath::AesNi ? "AES-NI" : "portable");
      uint8_t Schedule[kRijndaelScheduleSize];
      // One call fills both halves of the schedule and returns the round count, which the block
      // functions must be given along with it.
      ASSERT_EQ(RijndaelExpandKey(Key.data(), static_cast<int32_t>(Key.size()), Schedule), KA.Rounds);
      auto B = FromHex(kPlain);
      RijndaelEncryptBlock(Path, Schedule, KA.Rounds, B.data());
      EXPECT_EQ(ToHex(B), KA.Cipher);
      RijndaelDecryptBlock(Path, Schedule, KA.Rounds, B.data());
      EXPECT_EQ(ToHex(B), kPlain);
    }
  }
}

TEST(Rijndael, ScheduleLayout) {
  // The FIPS-197 appendix A.1 key: its last round key is d014f9a8 c9ee2589 e13f0cc8 b6630ca6.
  auto Key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  TCipher_Rijndael C;
  C.Init(Key.data(), 16, nullptr);
  const uint8_t* S = C.Schedule();
  EXPECT_EQ(ToHex(S, 16), "2b7e151628aed2a6abf7158809cf4f3c");
  // Each round key takes 16 bytes, so round key 10 starts at byte 160.
  EXPECT_EQ(ToHex(S + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  // Deciphering half: round keys 0 and 10 as they are, the ones between InvMixColumns'd.
  const uint8_t* D = S + kRijndaelHalfSchedule;
  EXPECT_EQ(ToHex(D, 16), ToHex(S, 16));
  EXPECT_EQ(ToHex(D + 160, 16), ToHex(S + 160, 16));
  // Round key 1 must differ between the halves; equal bytes would mean that the deciphering half
  // was copied without being transformed.
  EXPECT_NE(ToHex(D + 16, 16), ToHex(S + 16, 16));
  // With 10 rounds the ends of both halves stay free (zero after the scrub).
  EXPECT_EQ(ToHex(S + 176, 64), std::string(128, '0'));
  // A half has room for the 15 round keys of 14 rounds, 240 bytes. Ten rounds need 11 of them, 176
  // bytes, which leaves 64 free; two halves make the 480 checked below.
  EXPECT_EQ(ToHex(D + 176, 64), std::string(128, '0'));

  int32_t Block, MaxKey, ScheduleSize;
  C.GetLayout(Block, MaxKey, ScheduleSize);
  EXPECT_EQ(Block, 16);
  EXPECT_EQ(MaxKey, 32);
  EXPECT_EQ(ScheduleSize, 480);
}

// Enciphers the test block under a raw key; returns hex.
std::string EncipherUnder(const std::vector<uint8_t>& Key, int32_t Size, int32_t* Rounds = nullptr) {
  TCipher_Rijndael C;
  C.Init(Key.data(), Size, nullptr);
  if (Rounds) *Rounds = C.RoundCount();
  auto B = FromHex(kPlain);
  C.EncryptBlock(B.data());
  return ToHex(B);
}

TEST(Rijndael, ShortKeysArePaddedWithZerosAndLongOnesCut) {
  auto Key = test::Pattern(40, 7);
  struct TCase {
    int32_t Size, PaddedTo, Rounds;
  } Cases[] = {{0, 16, 10}, {7, 16, 10}, {16, 16, 10}, {17, 24, 12}, {20, 24, 12}, {25, 32, 14}, {31, 32, 14}};
  for (auto [Size, PaddedTo, Rounds] : Cases) {
    std::vector<uint8_t> Padded(Key.begin(), Key.begin() + Size);
    // The padding is done by hand here, so Init sees a key of full length and has to arrive at the
    // same cipher text.
    Padded.resize(static_cast<size_t>(PaddedTo), 0);
    int32_t Got;
    EXPECT_EQ(EncipherUnder(Key, Size, &Got), EncipherUnder(Padded, PaddedTo)) << Size;
    EXPECT_EQ(Got, Rounds) << Size;
  }
  // Bytes 33 to 40 of the key have no effect.
  EXPECT_EQ(EncipherUnder(Key, 40), EncipherUnder(Key, 32));
  EXPECT_EQ(EncipherUnder(Key, -5), EncipherUnder(std::vector<uint8_t>(16, 0), 16));
}

TEST(Rijndael, EveryKeyLengthRoundTripsAndPathsAgree) {
  auto Key = test::Pattern(32, 3);
  auto Data = test::Pattern(16, 9);
  // This covers the lengths between the standard ones as well, where the expansion works on a
  // padded key.
  for (int32_t Size = 0; Size <= 32; ++Size) {
    uint8_t Schedule[kRijndaelScheduleSize];
    int32_t Rounds = RijndaelExpandKey(Key.data(), Size, Schedule);
    std::vector<std::string> Results;
    for (TRijndaelPath Path : Paths()) {
      auto B = Data;
      RijndaelEncryptBlock(Path, Schedule, Rounds, B.data());
      Results.push_back(ToHex(B));
      RijndaelDecryptBlock(Path, Schedule, Rounds, B.data());
      EXPECT_EQ(B, Data) << Size;
    }
    // Where only the portable path exists, the list has one entry and the round trip above is the
    // actual check.
    for (const auto& R : Results) EXPECT_EQ(R, Results.front()) << Size;
  }
}

TEST(Rijndael, DefaultVectorAndKnownAnswerBlock) {
  // Without an IV the vector is the encipherment of 16 0xFF bytes under the key.
  auto Key = FromHex(kKnownAnswers[0].Key);
  TCipher_Rijndael C;
  C.Init(Key.data(), 16, nullptr);
  std::vector<uint8_t> Ones(16, 0xFF);
  C.EncryptBlock(Ones.data());
  // Init sets both the vector and the chaining register. EncryptBlock handles the block alone, so
  // the call above has not moved them.
  EXPECT_EQ(ToHex(C.InitVector(), 16), ToHex(Ones));
  EXPECT_EQ(ToHex(C.ChainRegister(), 16), ToHex(Ones));

  // The known answer block belongs to the class and does not depend on the key set in C: the
  // 32-byte key's result comes first, then the 16-byte key's.
  EXPECT_EQ(ToHex(C.KnownAnswer(), 16), kKnownAnswers[2].Cipher);
  EXPECT_EQ(ToHex(C.KnownAnswer() + 16, 16), kKnownAnswers[0].Cipher);
}

}  // namespace
}  // namespace sfs
