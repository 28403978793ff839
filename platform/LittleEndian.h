#pragma once
// Explicit little-endian access to stored bytes (no casts of bytes to structs).
// On a little-endian host each access is one unaligned move; the byte-wise
// branch keeps the stored order on any other host.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sfs {

inline constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

// A word from its four bytes, lowest first (for words built from table bytes).
constexpr uint32_t PackLE32(uint8_t B0, uint8_t B1, uint8_t B2, uint8_t B3) {
  return static_cast<uint32_t>(B0) | static_cast<uint32_t>(B1) << 8 | static_cast<uint32_t>(B2) << 16 |
         static_cast<uint32_t>(B3) << 24;
}

inline uint16_t GetLE16(const uint8_t* P) {
  if constexpr (kHostIsLittleEndian) {
    uint16_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
  }
  return static_cast<uint16_t>(P[0] | P[1] << 8);
}

inline uint32_t GetLE32(const uint8_t* P) {
  if constexpr (kHostIsLittleEndian) {
    uint32_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
  }
  return PackLE32(P[0], P[1], P[2], P[3]);
}

inline uint64_t GetLE64(const uint8_t* P) {
  if constexpr (kHostIsLittleEndian) {
    uint64_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
  }
  return static_cast<uint64_t>(GetLE32(P)) | static_cast<uint64_t>(GetLE32(P + 4)) << 32;
}

inline void PutLE16(uint8_t* P, uint16_t V) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(P, &V, sizeof V);
    return;
  }
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}

inline void PutLE32(uint8_t* P, uint32_t V) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(P, &V, sizeof V);
    return;
  }
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

inline void PutLE64(uint8_t* P, uint64_t V) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(P, &V, sizeof V);
    return;
  }
  for (int I = 0; I < 8; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

// Signed fields are stored as their two's-complement bits.
inline int32_t GetLEInt32(const uint8_t* P) { return static_cast<int32_t>(GetLE32(P)); }
inline int64_t GetLEInt64(const uint8_t* P) { return static_cast<int64_t>(GetLE64(P)); }
inline void PutLEInt32(uint8_t* P, int32_t V) { PutLE32(P, static_cast<uint32_t>(V)); }
inline void PutLEInt64(uint8_t* P, int64_t V) { PutLE64(P, static_cast<uint64_t>(V)); }

// Count words from 4 * Count bytes, and back (hash blocks, chaining values).
inline void GetLE32Array(uint32_t* Out, const uint8_t* P, std::size_t Count) {
  if constexpr (kHostIsLittleEndian) {
    if (Count != 0) std::memcpy(Out, P, 4 * Count);
    return;
  }
  for (std::size_t I = 0; I < Count; ++I) Out[I] = GetLE32(P + 4 * I);
}

inline void PutLE32Array(uint8_t* P, const uint32_t* In, std::size_t Count) {
  if constexpr (kHostIsLittleEndian) {
    if (Count != 0) std::memcpy(P, In, 4 * Count);
    return;
  }
  for (std::size_t I = 0; I < Count; ++I) PutLE32(P + 4 * I, In[I]);
}

}  // namespace sfs
