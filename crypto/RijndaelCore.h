#pragma once
#ifndef SFS_INTERNAL
#error "crypto internal header: include crypto/Rijndael.h or crypto/PageCipher.h instead"
#endif
// The Rijndael block functions behind TCipher_Rijndael and the page cipher:
// key expansion, the portable table-driven path and the AES-NI path.

#include <cstddef>
#include <cstdint>

namespace sfs {

inline constexpr int32_t kRijndaelBlockSize = 16;
inline constexpr int32_t kRijndaelMaxKeySize = 32;
inline constexpr int32_t kRijndaelHalfSchedule = 240;  // 15 round keys of 16 bytes
inline constexpr int32_t kRijndaelScheduleSize = 2 * kRijndaelHalfSchedule;

// Round count for a key of Size bytes (0..32): 10, 12 or 14.
int32_t RijndaelRoundCount(int32_t Size);

// Fills both halves of the 480-byte Schedule from the first Size (0..32) key
// bytes: enciphering round keys, then deciphering ones (InvMixColumns applied
// to round keys 1..Rounds-1). Returns the round count.
int32_t RijndaelExpandKey(const uint8_t* Key, int32_t Size, uint8_t* Schedule);

enum class TRijndaelPath { Portable, AesNi };

// AES-NI when the CPU has it, else the portable path.
TRijndaelPath RijndaelDefaultPath();
bool RijndaelAesNiAvailable();

// One block in place. Schedule is the whole 480-byte schedule.
void RijndaelEncryptBlock(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Block);
void RijndaelDecryptBlock(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Block);

// Chaining mode 0 over Size bytes in place, exactly as the cipher framework
// runs it: whole blocks chained, a remainder XORed with E(register).
// Chain is the 16-byte register, updated.
void RijndaelXorChainEncrypt(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain,
                             uint8_t* Buffer, size_t Size);
void RijndaelXorChainDecrypt(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain,
                             uint8_t* Buffer, size_t Size);

// The AES-NI implementations (RijndaelNI.cpp); call only when available.
void RijndaelEncryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block);
void RijndaelDecryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block);
void RijndaelXorChainEncryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks);
void RijndaelXorChainDecryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks);

}  // namespace sfs
