/*
 * Builds its CRC tables at compile time and runs two CRCs and a word-wise XOR over a caller's
 * buffer. ComputeChecksum picks the routine by type and starts CRC-16 from zero; VerifyChecksum
 * compares its result. The CRC updaters take and return the register, so long input can be fed in
 * pieces, in order, by passing each result to the next call. No state is kept between calls.
 */
#include "crypto/Checksum.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/LittleEndian.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfs {

namespace {

template <typename T, T Poly>
constexpr std::array<T, 256> ReflectedTable() {
  std::array<T, 256> Table{};
  for (uint32_t I = 0; I < 256; ++I) {
    T C = static_cast<T>(I);
    // Eight shifts push one byte through the register. For I = 1 and Poly 0xA001, C runs 0xA001,
    // 0xF001, 0xD801 and so on to 0xC0C1, the value asserted below.
    for (int K = 0; K < 8; ++K) C = (C & 1) ? static_cast<T>((C >> 1) ^ Poly) : static_cast<T>(C >> 1);
    Table[I] = C;
  }
  return Table;
}

constexpr auto kCrc16Table = ReflectedTable<uint16_t, 0xA001>();
constexpr auto kCrc32Table = ReflectedTable<uint32_t, 0xEDB88320u>();
static_assert(kCrc16Table[1] == 0xC0C1);

// Slicing by eight: table K gives the effect of a byte followed by K zero bytes,
// so eight bytes cost eight independent look-ups instead of a chain of eight.
constexpr std::array<std::array<uint16_t, 256>, 8> SliceTables() {
  std::array<std::array<uint16_t, 256>, 8> T{};
  T[0] = kCrc16Table;
  // Each table is the one before it advanced by a zero byte, so K must rise from 1.
  for (size_t K = 1; K < 8; ++K)
    for (size_t I = 0; I < 256; ++I) T[K][I] = static_cast<uint16_t>((T[K - 1][I] >> 8) ^ kCrc16Table[T[K - 1][I] & 0xFF]);
  return T;
}
constexpr auto kCrc16Slices = SliceTables();

}  // namespace

uint16_t UpdateCrc16(uint16_t Crc, const void* Data, int32_t Size) {
  if (Data == nullptr || Size <= 0) return Crc;
  const auto* P = static_cast<const uint8_t*>(Data);
  int32_t I = 0;
  for (; I + 8 <= Size; I += 8, P += 8) {
    // The register is 16 bits wide, so it meets only the first two bytes. Byte 0 has seven bytes
    // after it in the step and therefore uses table 7; the last byte uses table 0.
    uint16_t C = static_cast<uint16_t>(Crc ^ GetLE16(P));
    Crc = static_cast<uint16_t>(kCrc16Slices[7][C & 0xFF] ^ kCrc16Slices[6][C >> 8] ^ kCrc16Slices[5][P[2]] ^
                                kCrc16Slices[4][P[3]] ^ kCrc16Slices[3][P[4]] ^ kCrc16Slices[2][P[5]] ^
                                kCrc16Slices[1][P[6]] ^ kCrc16Slices[0][P[7]]);
  }
  for (; I < Size; ++I, ++P) Crc = static_cast<uint16_t>((Crc >> 8) ^ kCrc16Table[(Crc ^ *P) & 0xFF]);
  return Crc;
}

uint32_t UpdateCrc32(uint32_t Crc, const void* Data, int32_t Size) {
  if (Data == nullptr || Size <= 0) return Crc;
  const auto* P = static_cast<const uint8_t*>(Data);
  for (int32_t I = 0; I < Size; ++I) Crc = (Crc >> 8) ^ kCrc32Table[(Crc ^ P[I]) & 0xFF];
  return Crc;
}

uint32_t ComputeChecksum(const void* Data, int32_t Size, uint8_t Type) {
  if (Type == kChecksumCrc16) return UpdateCrc16(0, Data, Size);
  if (Type != kChecksumXor || Data == nullptr) return 0;
  // The word count treats Size as unsigned.
  uint32_t Words = static_cast<uint32_t>(Size) / 4;
  const auto* P = static_cast<const uint8_t*>(Data);
  uint32_t I = 0;
  uint32_t X = 0;
#if defined(__SSE2__)
  // Pages are checksummed on every transfer: XOR 64 bytes a step in four lanes
  // (SSE2 hosts are little-endian, so the lanes hold stored words).
  __m128i A = _mm_setzero_si128(), B = A, C = A, D = A;
  // The order of an XOR does not matter, so words can be gathered in lanes and folded later. With
  // 39 words this loop takes 32, the pair loop 6 and the final test 1.
  for (; I + 16 <= Words; I += 16) {
    const auto* Q = reinterpret_cast<const __m128i*>(P + 4 * static_cast<size_t>(I));
    A = _mm_xor_si128(A, _mm_loadu_si128(Q));
    B = _mm_xor_si128(B, _mm_loadu_si128(Q + 1));
    C = _mm_xor_si128(C, _mm_loadu_si128(Q + 2));
    D = _mm_xor_si128(D, _mm_loadu_si128(Q + 3));
  }
  A = _mm_xor_si128(_mm_xor_si128(A, B), _mm_xor_si128(C, D));
  alignas(16) uint32_t Lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(Lanes), A);
  X = Lanes[0] ^ Lanes[1] ^ Lanes[2] ^ Lanes[3];
#endif
  uint64_t X8 = 0;
  for (; I + 2 <= Words; I += 2) X8 ^= GetLE64(P + 4 * static_cast<size_t>(I));
  X ^= static_cast<uint32_t>(X8) ^ static_cast<uint32_t>(X8 >> 32);
  if (I < Words) X ^= GetLE32(P + 4 * static_cast<size_t>(I));
  return X;
}

bool VerifyChecksum(const void* Data, int32_t Size, uint8_t Type, uint32_t Expected) {
  // This test has to come first: ComputeChecksum returns 0 for other types, which would fail
  // against a nonzero Expected.
  if (Type != kChecksumXor && Type != kChecksumCrc16) return true;
  return ComputeChecksum(Data, Size, Type) == Expected;
}

}  // namespace sfs
