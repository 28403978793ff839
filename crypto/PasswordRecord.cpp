/*
 * Builds and opens the record that stores a key enciphered under a password, with an optional
 * question whose answer enciphers the password. MakePasswordRecord draws a key through
 * FillRandomKey and hands it to MakePasswordRecordForKey, which fills the fields; VerifyPassword
 * deciphers the key field and checks it against the stored CRC. Questions are enciphered under one
 * process-wide key text, which a mutex guards and callers receive as a copy.
 */
#include "crypto/PasswordRecord.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto/Checksum.h"
#include "crypto/Rijndael.h"
#include "crypto/Rng.h"
#include "crypto/SecureWipe.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "platform/Random.h"

namespace sfs {

namespace {

constexpr int32_t kRandomKeySeedLength = 100;
constexpr int32_t kRandomKeyRegisterBits = 2032;

std::mutex GQuestionKeyLock;
std::string GQuestionKeyText = kDefaultQuestionKeyText;

uint32_t Crc16(const uint8_t* P, size_t Size) {
  return ComputeChecksum(P, static_cast<int32_t>(Size), kChecksumCrc16);
}

// Enciphers Size bytes in place with a fresh cipher made from KeyText.
void EncipherField(const std::string& KeyText, uint8_t* Field, size_t Size) {
  // A new cipher for each field starts from the initial vector, so a field can be deciphered
  // without the others.
  TCipher_Rijndael Cipher(KeyText);
  Cipher.EncryptBuffer(Field, Field, static_cast<int32_t>(Size));
}

}  // namespace

std::string QuestionKeyText() {
  std::lock_guard<std::mutex> Guard(GQuestionKeyLock);
  return GQuestionKeyText;
}

void SetQuestionKeyText(const std::string& Value) {
  std::lock_guard<std::mutex> Guard(GQuestionKeyLock);
  // Wiped first, because the assignment may free the old buffer or leave part of the old text
  // behind a shorter one.
  WipeString(GQuestionKeyText);
  GQuestionKeyText = Value;
}

std::string RandomText(int32_t Count) {
  if (Count <= 0) return {};
  // r is uniform on 0 .. 2^31 - 2; values from the last incomplete run of
  // 255 are drawn again, so that r mod 255 has no bias.
  constexpr uint32_t kLimit = 0x7FFFFFFFu / 255 * 255;
  std::string Text(static_cast<size_t>(Count), '\0');
  uint32_t Pool[64];
  size_t Left = 0;
  for (auto& C : Text) {
    uint32_t R;
    do {
      if (Left == 0) {
        SystemRandomBytes(Pool, sizeof Pool);
        Left = std::size(Pool);
      }
      // The mask leaves 2^31 possible values; kLimit is 2147483520, so the top 128 of them are
      // drawn again.
      R = Pool[--Left] & 0x7FFFFFFFu;
    } while (R >= kLimit);
    // Maps remainder 0 to 1 and 254 to 255, so the text never contains a zero byte.
    C = static_cast<char>(R % 255 + 1);
  }
  SecureWipe(Pool, sizeof Pool);
  return Text;
}

void FillRandomKey(void* Buffer, int32_t Size) {
  std::string Seed = RandomText(kRandomKeySeedLength);
  // Wipes the seed when the function ends, also when the generator throws.
  struct TWipe {
    std::string& S;
    ~TWipe() { WipeString(S); }
  } Guard{Seed};
  TRandom_LFSR Generator(Seed, kRandomKeyRegisterBits, false, nullptr);
  Generator.Seed(nullptr, -1);
  Generator.Fill(Buffer, Size);
}

void MakePasswordRecord(TPasswordRecord& Record, const std::string& Password, const std::string& Question,
                        const std::string& Answer) {
  // Exactly 32 bytes pass and 33 raise. Checked here as well as in MakePasswordRecordForKey, so no
  // key is drawn for texts that would be refused.
  if (Password.size() > kMaxPasswordLength) RaiseText(kPasswordTooLong + std::to_string(kMaxPasswordLength));
  if (Question.size() > kMaxQuestionLength) RaiseText(kQuestionTooLong + std::to_string(kMaxQuestionLength));
  std::string Key(kEncryptedKeySize, '\0');
  struct TWipe {
    std::string& S;
    ~TWipe() { WipeString(S); }
  } Guard{Key};
  FillRandomKey(Key.data(), static_cast<int32_t>(Key.size()));
  MakePasswordRecordForKey(Record, Key, Password, Question, Answer);
}

void MakePasswordRecordForKey(TPasswordRecord& Record, const std::string& KeyText, const std::string& Password,
                              const std::string& Question, const std::string& Answer) {
  if (Password.size() > kMaxPasswordLength) RaiseText(kPasswordTooLong + std::to_string(kMaxPasswordLength));
  if (Question.size() > kMaxQuestionLength) RaiseText(kQuestionTooLong + std::to_string(kMaxQuestionLength));
  if (KeyText.size() < kEncryptedKeySize) RaiseText("MakePasswordRecordForKey - the key is shorter than 32 bytes.");

  // Built apart and copied at the end: a failure never leaves the plain key in Record.
  TSecureBytes Built(kPasswordRecordSize, 0);
  uint8_t* R = Built.data();
  const auto* Key = reinterpret_cast<const uint8_t*>(KeyText.data());
  // The CRC covers the plain key, since that is what VerifyPassword recovers and compares. Bytes
  // of KeyText after the first 32 are ignored.
  PutLE32(R + kKeyCrcOffset, Crc16(Key, kEncryptedKeySize));
  std::memcpy(R + kEncryptedKeyOffset, Key, kEncryptedKeySize);
  EncipherField(Password, R + kEncryptedKeyOffset, kEncryptedKeySize);

  // If either text is empty, both fields and the password CRC keep their initial zeros, which
  // RecordQuestion takes as no question.
  if (!Question.empty() && !Answer.empty()) {
    std::memcpy(R + kEncryptedQuestionOffset, Question.data(), Question.size());
    std::memcpy(R + kEncryptedPasswordOffset, Password.data(), Password.size());
    std::string QuestionKey = QuestionKeyText();
    struct TWipe {
      std::string& S;
      ~TWipe() { WipeString(S); }
    } Guard{QuestionKey};
    EncipherField(QuestionKey, R + kEncryptedQuestionOffset, kEncryptedQuestionSize);
    // Must run before the field is enciphered in place. It covers all 32 bytes, so a 3-byte
    // password is summed with its 29 zeros.
    PutLE32(R + kPasswordCrcOffset, Crc16(R + kEncryptedPasswordOffset, kEncryptedPasswordSize));
    EncipherField(Answer, R + kEncryptedPasswordOffset, kEncryptedPasswordSize);
  }
  std::memcpy(Record.data(), R, kPasswordRecordSize);
}

std::string RecordQuestion(const TPasswordRecord& Record) {
  const uint8_t* Field = Record.data() + kEncryptedQuestionOffset;
  if (std::all_of(Field, Field + kEncryptedQuestionSize, [](uint8_t B) { return B == 0; })) return {};
  uint8_t Plain[kEncryptedQuestionSize];
  std::memcpy(Plain, Field, sizeof Plain);
  std::string QuestionKey = QuestionKeyText();
  {
    TCipher_Rijndael Cipher(QuestionKey);
    Cipher.DecryptBuffer(Plain, Plain, static_cast<int32_t>(sizeof Plain));
  }
  WipeString(QuestionKey);
  // A 100-byte question fills the field without a zero byte; End is then the end of Plain and all
  // 100 bytes are returned.
  const auto* End = std::find(Plain, Plain + sizeof Plain, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(Plain), static_cast<size_t>(End - Plain));
}

bool VerifyPassword(const TPasswordRecord& Record, const std::string& Password, std::string& Key) {
  if (Password.empty()) return false;
  // The enciphered key and its CRC are both read from this one copy.
  const TPasswordRecord Copy = Record;
  WipeString(Key);
  Key.assign(kPageKeySize, '\0');
  auto* K = reinterpret_cast<uint8_t*>(Key.data());
  std::memcpy(K, Copy.data() + kEncryptedKeyOffset, kEncryptedKeySize);
  TCipher_Rijndael Cipher(Password);
  Cipher.DecryptBuffer(K, K, static_cast<int32_t>(kEncryptedKeySize));
  // All 32 stored bits are compared, so the upper half of the field has to match as well.
  bool Match = Crc16(K, kEncryptedKeySize) == GetLE32(Copy.data() + kKeyCrcOffset);
  Key[kEncryptedKeySize] = '\0';
  return Match;
}

}  // namespace sfs
