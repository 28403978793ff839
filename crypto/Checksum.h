#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Typed checksums of stored data, and the CRC routines behind them.
// Checksum type 0: XOR of little-endian 32-bit words; 1: CRC-16/ARC; others: none.

#include <cstdint>

namespace sfs {

inline constexpr uint8_t kChecksumXor = 0;
inline constexpr uint8_t kChecksumCrc16 = 1;

// Continues a CRC-16 (reflected polynomial 0xA001) over Size bytes; no inversion.
// Null Data or Size <= 0 returns Crc unchanged.
uint16_t UpdateCrc16(uint16_t Crc, const void* Data, int32_t Size);

// Continues a CRC-32 (reflected polynomial 0xEDB88320); no inversion inside.
uint32_t UpdateCrc32(uint32_t Crc, const void* Data, int32_t Size);

// Type 0: XOR of the first Size div 4 LE words (0 below 4 bytes); type 1:
// CRC-16 widened to 32 bits; other types: 0.
uint32_t ComputeChecksum(const void* Data, int32_t Size, uint8_t Type);

// Type 0 and 1 compare all 32 bits with Expected; other types always pass.
bool VerifyChecksum(const void* Data, int32_t Size, uint8_t Type, uint32_t Expected);

}  // namespace sfs
