/*
 * Connects the Rijndael block functions to the cipher framework. Class describes the cipher and
 * how to create one, Init expands the key into FSchedule, and the block methods run that schedule
 * on the path the CPU supports. FRoundCount must come from the same expansion as the schedule,
 * because it decides which round keys are read.
 */
#include "crypto/Rijndael.h"

#include "crypto/RijndaelCore.h"

namespace sfs {

namespace {

constexpr uint8_t kRijndaelKnownAnswer[32] = {
    0x7d, 0xb8, 0xca, 0x4e, 0xbc, 0x15, 0x55, 0xcd, 0x9b, 0x4e, 0x8c, 0x32, 0x1b, 0x57, 0x22, 0x99,
    0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

}  // namespace

const TCipherClass TCipher_Rijndael::Class{
    "TCipher_Rijndael", kRijndaelBlockSize, kRijndaelMaxKeySize, kRijndaelScheduleSize,
    [] { return &kRijndaelKnownAnswer[0]; },
    [](std::string_view KeyText, TProtection* Chained) -> TCipher* { return new TCipher_Rijndael(KeyText, Chained); }};

TCipher_Rijndael::TCipher_Rijndael(std::string_view KeyText, TProtection* Chained) : TCipher(Class, Chained) {
  if (!KeyText.empty()) InitKey(KeyText, nullptr);
}

const uint8_t* TCipher_Rijndael::KnownAnswer() const { return kRijndaelKnownAnswer; }

void TCipher_Rijndael::EncryptBlock(void* Block) {
  RijndaelEncryptBlock(RijndaelDefaultPath(), FSchedule.data(), FRoundCount, static_cast<uint8_t*>(Block));
}

void TCipher_Rijndael::DecryptBlock(void* Block) {
  RijndaelDecryptBlock(RijndaelDefaultPath(), FSchedule.data(), FRoundCount, static_cast<uint8_t*>(Block));
}

void TCipher_Rijndael::Init(const void* Key, int32_t Size, const void* IV) {
  BeginInit(Size);
  // Without a key the size must be 0 too, so that RijndaelExpandKey copies nothing from the null
  // pointer.
  if (Key == nullptr) Size = 0;
  FRoundCount = RijndaelExpandKey(static_cast<const uint8_t*>(Key), Size, FSchedule.data());
  FinishInit(IV);
}

}  // namespace sfs
