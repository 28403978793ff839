#pragma once
// Page encryption: what a fresh TCipher_Rijndael created from a key text does
// to one buffer in chaining mode 0 with the default initialisation vector.

#include <cstdint>
#include <string>

namespace sfs {

// Enciphers (deciphers) Size bytes in place. Returns false on any failure; never throws.
bool EncipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);
bool DecipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);

}  // namespace sfs
