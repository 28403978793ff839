// The system's cryptographic random source on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "platform/Exception.h"
#include "platform/Random.h"

namespace sfs {

void SystemRandomBytes(void* Buffer, size_t Size) {
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Size > 0) {
    // The call takes a 32-bit count.
    const auto Chunk = static_cast<ULONG>(std::min<size_t>(Size, ULONG{1} << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, P, Chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      RaiseText(kSystemRandomError);
    P += Chunk;
    Size -= Chunk;
  }
}

}  // namespace sfs
