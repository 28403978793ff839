/*
 * Checks the 172-byte password record by taking it apart with a plain cipher and CRC-16 instead of
 * the code that wrote it. The random page key lies at 0 under the password, the password at 32
 * under the answer, their checksums at 64 and 68, and the question at 72 under a settable key
 * text. VerifyPassword deciphers the first field and compares its checksum, so the key it returns
 * links the tests together. Further tests cover length limits, the random sources behind the key,
 * and a second record around an existing key.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "CryptoTestUtil.h"
#include "crypto/Checksum.h"
#include "crypto/PasswordRecord.h"
#include "crypto/Rijndael.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/Random.h"
#include "support/Oracles.h"

namespace sfs {
namespace {

using test::ToHex;

// Copies by length, so zero bytes inside a field survive. Offset + Size must stay within the
// record.
std::string Field(const TPasswordRecord& R, size_t Offset, size_t Size) {
  return std::string(reinterpret_cast<const char*>(R.data() + Offset), Size);
}

// A fresh cipher made from KeyText, one call over the whole field.
std::string Decipher(const std::string& KeyText, std::string Field) {
  TCipher_Rijndael C(KeyText);
  C.DecryptBuffer(Field.data(), Field.data(), static_cast<int32_t>(Field.size()));
  return Field;
}

// Texts shorter than their field are stored with zeros behind them, and the checksum covers those
// zeros as well.
std::string ZeroFilled(const std::string& Text, size_t Size) {
  std::string S = Text;
  S.resize(Size, '\0');
  return S;
}

uint32_t Crc16(const std::string& B) { return UpdateCrc16(0, B.data(), static_cast<int32_t>(B.size())); }

TEST(PasswordRecord, FieldsOnTheBytes) {
  TPasswordRecord R;
  MakePasswordRecord(R, "secret", "Name of the cat?", "Tom");

  std::string Key;
  ASSERT_TRUE(VerifyPassword(R, "secret", Key));
  ASSERT_EQ(Key.size(), 33u);
  EXPECT_EQ(Key[32], '\0');
  // The 33rd byte is a terminator added to the key text; only these 32 bytes are stored and
  // checksummed.
  std::string Plain = Key.substr(0, 32);

  EXPECT_EQ(Decipher("secret", Field(R, 0, 32)), Plain);
  EXPECT_EQ(Le32(R, 64), Crc16(Plain));
  // The checksum fills the low half of a 32-bit little-endian field; the upper half must be zero.
  EXPECT_EQ(Le32(R, 64) >> 16, 0u);
  EXPECT_EQ(Decipher("Tom", Field(R, 32, 32)), ZeroFilled("secret", 32));
  EXPECT_EQ(Le32(R, 68), Crc16(ZeroFilled("secret", 32)));
  EXPECT_EQ(Decipher("kR7;w!Tz%Lm-93bqP", Field(R, 72, 100)), ZeroFilled("Name of the cat?", 100));
}

TEST(PasswordRecord, SameTextsGiveNewKeysButEqualQuestionFields) {
  TPasswordRecord A, B;
  MakePasswordRecord(A, "pw", "q", "a");
  MakePasswordRecord(B, "pw", "q", "a");
  // The key is drawn anew for each record. The other fields depend on the texts alone, so they
  // come out equal.
  EXPECT_NE(Field(A, 0, 32), Field(B, 0, 32));
  EXPECT_EQ(Field(A, 32, 32), Field(B, 32, 32));
  EXPECT_EQ(Le32(A, 68), Le32(B, 68));
  EXPECT_EQ(Field(A, 72, 100), Field(B, 72, 100));
}

TEST(PasswordRecord, NoQuestionLeavesItsFieldsZero) {
  for (auto [Question, Answer] : {std::pair<std::string, std::string>{"q", ""}, {"", "a"}, {"", ""}}) {
    TPasswordRecord R;
    // A filler that is not zero reveals fields that were skipped instead of cleared.
    R.fill(0xCC);
    MakePasswordRecord(R, "pw", Question, Answer);
    EXPECT_EQ(Field(R, 32, 32), std::string(32, '\0'));
    // 104 bytes are the checksum at 68 and the 100 bytes of the question, up to the end of the
    // record.
    EXPECT_EQ(Field(R, 68, 104), std::string(104, '\0'));
    EXPECT_EQ(R[66] | R[67], 0);
    std::string Key;
    EXPECT_TRUE(VerifyPassword(R, "pw", Key));
  }
}

TEST(PasswordRecord, LengthLimits) {
  TPasswordRecord R;
  // The limits are inclusive: 32 and 100 characters are accepted, 33 and 101 refused.
  EXPECT_NO_THROW(MakePasswordRecord(R, std::string(32, 'p'), std::string(100, 'q'), "a"));
  std::string Key;
  EXPECT_TRUE(VerifyPassword(R, std::string(32, 'p'), Key));
  EXPECT_EQ(Decipher("kR7;w!Tz%Lm-93bqP", Field(R, 72, 100)), std::string(100, 'q'));

  struct TCase {
    std::string Password, Question, Text;
  } Cases[] = {{std::string(33, 'p'), "q", "Password length should be shorter then 32"},
               {"p", std::string(101, 'q'), "Question length should be shorter then 100"}};
  for (const auto& C : Cases) {
    R.fill(0xCC);
    try {
      MakePasswordRecord(R, C.Password, C.Question, "a");
      ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
      EXPECT_EQ(E.what(), C.Text);
    }
    // The filler is intact everywhere, so the lengths are checked before the first byte is
    // written.
    EXPECT_EQ(Field(R, 0, 172), std::string(172, '\xCC'));
  }
  // An empty password leaves the cipher without a key; the record stays as it was.
  EXPECT_THROW(MakePasswordRecord(R, "", "", ""), ECipherException);
  EXPECT_EQ(Field(R, 0, 172), std::string(172, '\xCC'));
}

TEST(PasswordRecord, VerifyOnAHandMadeRecord) {
  // Built from the layout: key 00 01 .. 1F under "right".
  std::string Plain;
  for (int I = 0; I < 32; ++I) Plain += static_cast<char>(I);
  TPasswordRecord R{};
  std::string Enc = Plain;
  TCipher_Rijndael("right").EncryptBuffer(Enc.data(), Enc.data(), 32);
  std::memcpy(R.data(), Enc.data(), 32);
  uint32_t Crc = Crc16(Plain);
  // Lowest byte first: a checksum of 0x1234 would be stored as 34 12 00 00.
  for (int K = 0; K < 4; ++K) R[64 + K] = static_cast<uint8_t>(Crc >> (8 * K));
  const TPasswordRecord Before = R;

  std::string Key = "old";
  // An empty password is turned away before Key is touched.
  EXPECT_FALSE(VerifyPassword(R, "", Key));
  EXPECT_EQ(Key, "old");
  // A wrong password also replaces Key, with 33 bytes of no use. Callers must go by the return
  // value, not by whether Key changed.
  EXPECT_FALSE(VerifyPassword(R, "wrong", Key));
  EXPECT_EQ(Key.size(), 33u);
  EXPECT_EQ(Key[32], '\0');
  EXPECT_TRUE(VerifyPassword(R, "right", Key));
  EXPECT_EQ(Key, Plain + std::string(1, '\0'));
  EXPECT_EQ(R, Before);
}

TEST(PasswordRecord, QuestionKeyTextSetting) {
  EXPECT_EQ(QuestionKeyText(), "kR7;w!Tz%Lm-93bqP");
  TPasswordRecord A, B;
  MakePasswordRecord(A, "pw", "q", "a");
  SetQuestionKeyText("another key text");
  MakePasswordRecord(B, "pw", "q", "a");
  // The setting outlives the test, so the default has to return before other tests write or read a
  // question.
  SetQuestionKeyText(kDefaultQuestionKeyText);
  EXPECT_NE(Field(A, 72, 100), Field(B, 72, 100));
  EXPECT_EQ(Decipher("another key text", Field(B, 72, 100)), ZeroFilled("q", 100));
}

class TFixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 64-bit type is needed because the product does not fit into 32 bits.
    SetClock([] { return int64_t{1700000000} * 1000000; });
  }
  void TearDown() override { SetClock(nullptr); }
};

TEST_F(TFixedClock, KeysDifferWithinOneClockTick) {
  std::array<uint8_t, 32> A{}, B{};
  // With the clock fixed, two calls in a row can differ only through something other than the
  // time.
  FillRandomKey(A.data(), 32);
  FillRandomKey(B.data(), 32);
  EXPECT_NE(A, B);
  EXPECT_NE(RandomText(16), RandomText(16));
}

TEST_F(TFixedClock, RandomTextUsesEveryCodeButZero) {
  // With the clock standing still the characters still spread over all of 1..255.
  std::string Text = RandomText(51000);
  ASSERT_EQ(Text.size(), 51000u);
  std::array<int, 256> Count{};
  // char may be signed; without the cast, codes above 127 would become negative indexes.
  for (char C : Text) ++Count[static_cast<uint8_t>(C)];
  EXPECT_EQ(Count[0], 0);
  // 51000 characters over 255 codes average 200 each. The bounds of 100 and 320 are wide enough
  // for chance, yet catch a code that is missing or strongly favoured.
  for (int C = 1; C < 256; ++C) EXPECT_TRUE(Count[C] > 100 && Count[C] < 320) << C << ": " << Count[C];
  EXPECT_EQ(RandomText(0), "");
}

TEST(SystemRandom, FillsWithFreshBytes) {
  std::array<uint8_t, 32> A{}, B{};
  SystemRandomBytes(A.data(), A.size());
  SystemRandomBytes(B.data(), B.size());
  EXPECT_NE(A, B);
  EXPECT_NE(A, (std::array<uint8_t, 32>{}));
  SystemRandomBytes(nullptr, 0);
}

// A record around a given key: the key text VerifyPassword hands back, and
// the question read back without any password.
TEST(PasswordRecordForKey, KeepsTheKeyAndShowsTheQuestion) {
  TPasswordRecord First{};
  MakePasswordRecord(First, "first", "Which pet?", "rex");
  std::string Key;
  ASSERT_TRUE(VerifyPassword(First, "first", Key));
  EXPECT_EQ(RecordQuestion(First), "Which pet?");

  struct TCase {
    std::string Question, Answer, Shown;
  };
  // A question without an answer is not stored and reads back empty. One of 100 characters fills
  // its field with no zero behind it, so reading must stop at the end of the field.
  for (const TCase& C : {TCase{"", "", ""}, TCase{"q", "", ""}, TCase{std::string(100, 'q'), "a", std::string(100, 'q')}}) {
    SCOPED_TRACE(C.Question.size());
    TPasswordRecord Second{};
    MakePasswordRecordForKey(Second, Key, "second", C.Question, C.Answer);
    std::string Again;
    EXPECT_TRUE(VerifyPassword(Second, "second", Again));
    EXPECT_EQ(Again, Key);
    // A 16-bit checksum lets about one wrong password in 65536 pass, so acceptance alone is no
    // failure here. It must just never come with the right key.
    EXPECT_FALSE(VerifyPassword(Second, "first", Again) && Again == Key);
    EXPECT_EQ(RecordQuestion(Second), C.Shown);
  }
  TPasswordRecord Untouched{};
  // Key text cut to 31 bytes is too short to hold the key and is refused before the record is
  // written.
  EXPECT_THROW(MakePasswordRecordForKey(Untouched, Key.substr(0, 31), "second", "", ""), Exception);
  EXPECT_THROW(MakePasswordRecordForKey(Untouched, Key, std::string(33, 'p'), "", ""), Exception);
  EXPECT_EQ(Untouched, TPasswordRecord{});
}

}  // namespace
}  // namespace sfs
