#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// The 172-byte password record that guards a container's (or a file's) key,
// and the random key and text sources behind it.
//
// Layout, little-endian:
//   0  32  EncryptedKey       random key, enciphered under Password
//  32  32  EncryptedPassword  Password zero-filled to 32, enciphered under Answer (zero without question)
//  64   4  KeyCrc             CRC-16 of the plain key, high half zero
//  68   4  PasswordCrc        CRC-16 of the plain password field (zero without question)
//  72 100  EncryptedQuestion  Question zero-filled to 100, enciphered under QuestionKeyText (zero without question)
// Each field is enciphered by a fresh Rijndael cipher made from the text (chaining mode 0, default vector).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sfs {

inline constexpr size_t kPasswordRecordSize = 172;
using TPasswordRecord = std::array<uint8_t, kPasswordRecordSize>;

inline constexpr size_t kEncryptedKeyOffset = 0;
inline constexpr size_t kEncryptedKeySize = 32;
inline constexpr size_t kEncryptedPasswordOffset = 32;
inline constexpr size_t kEncryptedPasswordSize = 32;
inline constexpr size_t kKeyCrcOffset = 64;
inline constexpr size_t kPasswordCrcOffset = 68;
inline constexpr size_t kEncryptedQuestionOffset = 72;
inline constexpr size_t kEncryptedQuestionSize = 100;

inline constexpr size_t kMaxPasswordLength = 32;
inline constexpr size_t kMaxQuestionLength = 100;
inline constexpr size_t kPageKeySize = 33;  // 32 key bytes and a zero byte

inline constexpr const char* kPasswordTooLong = "Password length should be shorter then ";
inline constexpr const char* kQuestionTooLong = "Question length should be shorter then ";
inline constexpr const char* kDefaultQuestionKeyText = "kR7;w!Tz%Lm-93bqP";

// Fills Record from the three texts with a fresh random key. Raises Exception
// "Password length should be shorter then 32" / "Question length should be
// shorter then 100" for over-long texts, before anything is written. The
// question and password fields are filled only when Question and Answer are
// both non-empty. An empty Password raises the cipher's not-initialised
// error. On any failure Record is left unchanged.
void MakePasswordRecord(TPasswordRecord& Record, const std::string& Password, const std::string& Question,
                        const std::string& Answer);
// The same around a given key (the 32 key bytes, e.g. the first 32 of a
// key text from VerifyPassword): a new password for the same key, so no page
// enciphered under it changes. Same errors; Key shorter than 32 bytes raises.
void MakePasswordRecordForKey(TPasswordRecord& Record, const std::string& Key, const std::string& Password,
                              const std::string& Question, const std::string& Answer);
// The question stored in Record (deciphered under QuestionKeyText, up to its
// first zero byte); empty when the record holds none.
std::string RecordQuestion(const TPasswordRecord& Record);

// True when Password deciphers the record's key to its stored CRC; Key then
// holds the 33-byte key text (32 key bytes and a zero). A wrong password
// gives false and a Key that must not be used. An empty Password gives false
// and leaves Key alone.
bool VerifyPassword(const TPasswordRecord& Record, const std::string& Password, std::string& Key);

// Count characters with codes 1..255 from the operating system's random source.
std::string RandomText(int32_t Count);

// Size random bytes: an LFSR generator (2032 bits) seeded from RandomText(100)
// and then mixed with the clock.
void FillRandomKey(void* Buffer, int32_t Size);

// The key text of the question field. A question stored under one value reads back only under the same.
std::string QuestionKeyText();
void SetQuestionKeyText(const std::string& Value);

}  // namespace sfs
