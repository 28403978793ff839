#pragma once
#ifndef SFS_INTERNAL
#error "crypto internal header: include crypto/PageCipher.h instead"
#endif
// The page cipher on the portable table-driven path whatever the CPU offers,
// so tests can hold both paths against each other.

#include <cstdint>
#include <string>

namespace sfs {

bool EncipherWithKeyTextPortable(const std::string& KeyText, uint8_t* Buffer, int32_t Size);
bool DecipherWithKeyTextPortable(const std::string& KeyText, uint8_t* Buffer, int32_t Size);

// What the cache holds, for tests.
size_t PageCipherCacheSize();
bool PageKeyCached(const std::string& KeyText);

}  // namespace sfs
