/*
 * Turns bytes into hex and back and makes repeatable pseudo-random buffers, so that expected
 * values can be written as text and long inputs need no literal.
 */
#pragma once
// Hex helpers for the crypto tests, written independently of the text formats under test.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sfs::test {

inline std::vector<uint8_t> FromHex(std::string_view Hex) {
  // Setting bit 0x20 folds upper case into lower: 'A' and 'a' both give 10. Nothing is validated,
  // so callers pass hex digits only.
  auto Nibble = [](char C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  std::vector<uint8_t> Out;
  // An odd last digit is dropped, and empty text gives no bytes.
  for (size_t I = 0; I + 1 < Hex.size(); I += 2) Out.push_back(static_cast<uint8_t>(Nibble(Hex[I]) << 4 | Nibble(Hex[I + 1])));
  return Out;
}

inline std::string ToHex(const void* Data, size_t Size) {
  static const char* Digits = "0123456789abcdef";
  const auto* P = static_cast<const uint8_t*>(Data);
  std::string S;
  for (size_t I = 0; I < Size; ++I) {
    S += Digits[P[I] >> 4];
    S += Digits[P[I] & 15];
  }
  return S;
}

template <typename C>
std::string ToHex(const C& Bytes) {
  return ToHex(Bytes.data(), Bytes.size());
}

// Deterministic test data.
inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed = 1) {
  std::vector<uint8_t> Out(Size);
  for (auto& B : Out) {
    // Unsigned arithmetic wraps, so every platform gets the same bytes: seed 1 becomes 0x41C67EA6
    // and yields 0xC6 first.
    Seed = Seed * 1103515245u + 12345u;
    B = static_cast<uint8_t>(Seed >> 16);
  }
  return Out;
}

}  // namespace sfs::test
