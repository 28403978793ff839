#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Page encryption: what a fresh TCipher_Rijndael created from a key text does
// to one buffer in chaining mode 0 with the default initialisation vector.
// The key setup of a key text is cached only while a TPageKeyHold keeps it
// (an open container, a handle on a file with its own password); other key
// texts are set up per call. The cache is safe for concurrent callers, and
// dropped entries are wiped.

#include <cstdint>
#include <memory>
#include <string>

namespace sfs {

// Enciphers (deciphers) Size bytes in place. Returns false on any failure
// (an empty key text, a null buffer with Size > 0, no memory); never throws.
// Size <= 0 leaves the buffer alone and succeeds for a usable key text.
bool EncipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);
bool DecipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size);

// Wipes and drops every cached key setup that no hold keeps.
void ClearPageCipherCache() noexcept;

// Keeps the key setup of KeyText cached for its lifetime. Holds of one key
// text share one entry, which goes (wiped) with the last of them. An empty or
// unusable key text holds nothing.
class TPageKeyHold {
 public:
  explicit TPageKeyHold(const std::string& KeyText);
  ~TPageKeyHold();
  TPageKeyHold(const TPageKeyHold&) = delete;
  TPageKeyHold& operator=(const TPageKeyHold&) = delete;

 private:
  std::shared_ptr<const void> FKey;
};

}  // namespace sfs
