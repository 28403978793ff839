#pragma once
// Page encryption: what a fresh TCipher_Rijndael created from a key text does
// to one buffer in chaining mode 0 with the default initialisation vector.
// The key setup of recent key texts is kept in a small cache (safe for
// concurrent callers); dropped entries are wiped.

#include <cstdint>
#include <string>

namespace sfs {

// Enciphers (deciphers) Size bytes in place. Returns false on any failure
// (an empty key text, a null buffer with Size > 0, no memory); never throws.
// Size <= 0 leaves the buffer alone and succeeds for a usable key text.
bool EncipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);
bool DecipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);

// Wipes and drops every cached key setup (for example when a container closes).
void ClearPageCipherCache() noexcept;

}  // namespace sfs
