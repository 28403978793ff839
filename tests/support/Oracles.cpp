/*
 * Reads and writes little-endian fields and computes two checksums one byte or word at a time,
 * with results that do not depend on the host's byte order.
 */
#include "support/Oracles.h"

namespace sfs {

uint16_t Le16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }

uint32_t Le32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t{P[3]} << 24; }

void PutLe32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

// B must hold 4 bytes from At on; subspan requires it.
uint32_t Le32(std::span<const uint8_t> B, size_t At) { return Le32(B.subspan(At, 4).data()); }

void PutLe32(std::span<uint8_t> B, size_t At, uint32_t V) { PutLe32(B.subspan(At, 4).data(), V); }

int32_t LeInt32(std::span<const uint8_t> B, size_t At) { return static_cast<int32_t>(Le32(B, At)); }

uint32_t XorChecksumOracle(const uint8_t* P, size_t N) {
  uint32_t X = 0;
  for (size_t I = 0; I + 4 <= N; I += 4) X ^= Le32(P + I);
  return X;
}

uint16_t Crc16Oracle(const uint8_t* P, size_t N) {
  uint16_t Crc = 0;
  for (size_t I = 0; I < N; ++I) {
    Crc ^= P[I];
    // Eight steps, one a bit, lowest bit first: the single byte 0x01 ends as 0xC0C1.
    for (int K = 0; K < 8; ++K) Crc = (Crc & 1) ? (Crc >> 1) ^ 0xA001 : Crc >> 1;
  }
  return Crc;
}

uint16_t Crc16Oracle(std::span<const uint8_t> B) { return Crc16Oracle(B.data(), B.size()); }

}  // namespace sfs
