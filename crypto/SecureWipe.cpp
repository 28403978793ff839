#include "crypto/SecureWipe.h"

#include <cstring>

namespace sfs {

void SecureFill(void* Data, uint8_t Value, size_t Size) noexcept {
  if (Data == nullptr || Size == 0) return;
  std::memset(Data, Value, Size);
  // The compiler must assume the asm reads the memory, so the fill stays.
  __asm__ __volatile__("" : : "r"(Data) : "memory");
}

void SecureScrub(void* Data, size_t Size) noexcept {
  SecureFill(Data, 0xAA, Size);
  SecureFill(Data, 0x55, Size);
  SecureFill(Data, 0x00, Size);
}

void WipeString(std::string& S) noexcept {
  SecureWipe(S.data(), S.capacity());
  S.clear();
}

}  // namespace sfs
