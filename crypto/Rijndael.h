#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// The Rijndael cipher: the AES round function with this system's own key
// expansion for keys of 25 to 32 bytes (up to 24 bytes it is the standard one).

#include <cstdint>
#include <string_view>

#include "crypto/Cipher.h"

namespace sfs {

class TCipher_Rijndael : public TCipher {
 public:
  static const TCipherClass Class;  // block 16, key up to 32, schedule 480

  // Without a key text the cipher is not initialised until Init or InitKey.
  explicit TCipher_Rijndael(std::string_view KeyText = {}, TProtection* Chained = nullptr);

  const TCipherClass& ClassType() const override { return Class; }
  // Its first 16 bytes: the block 00112233..FF enciphered under the key
  // 00 01 .. 1F; the next 16: the same block under the key 00 01 .. 0F.
  const uint8_t* KnownAnswer() const override;
  void EncryptBlock(void* Block) override;
  void DecryptBlock(void* Block) override;
  // Key sizes 0..16 run 10 rounds, 17..24 run 12, 25..32 run 14; a shorter
  // key is padded with zero bytes, a longer one cut to 32 bytes.
  void Init(const void* Key, int32_t Size, const void* IV) override;

  int32_t RoundCount() const noexcept { return FRoundCount; }

 private:
  int32_t FRoundCount = 10;  // until Init: a valid count over the zeroed schedule
};

}  // namespace sfs
