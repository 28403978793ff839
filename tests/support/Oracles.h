#pragma once
// Slow, plain readings of the stored layouts, written from docs/format.md
// and never from the code under test: little-endian fields,
// the XOR-of-words checksum and CRC-16.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sfs {

uint16_t Le16(const uint8_t* P);
uint32_t Le32(const uint8_t* P);
void PutLe32(uint8_t* P, uint32_t V);
// The same at byte At of a buffer (a vector or an array converts).
uint32_t Le32(std::span<const uint8_t> B, size_t At);
void PutLe32(std::span<uint8_t> B, size_t At, uint32_t V);
// A stored 32-bit field read as the signed value it holds.
int32_t LeInt32(std::span<const uint8_t> B, size_t At);

// XOR of the little-endian 32-bit words; trailing bytes ignored, 0 below 4 bytes.
uint32_t XorChecksumOracle(const uint8_t* P, size_t N);
// CRC-16 (reflected polynomial 0xA001, start 0), bit by bit.
uint16_t Crc16Oracle(const uint8_t* P, size_t N);
uint16_t Crc16Oracle(std::span<const uint8_t> B);

}  // namespace sfs
