#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Hashes: the base THash, MD4 (which carries the block buffering shared by
// the family), RIPEMD-256 (the key hash of every cipher) and TMAC, which keys
// a hash's starting values with a text when chained to it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/Protection.h"

namespace sfs {

class THash;

// A hash class: what the class-level operations give, and how to make one.
struct THashClass {
  std::string_view ClassName;
  int32_t DigestSize;
  const uint8_t* (*KnownAnswer)();
  THash* (*Create)(TProtection* Chained);
};

class THash : public TProtection {
 public:
  static const THashClass Class;
  explicit THash(TProtection* Chained = nullptr) : TProtection(Chained) {}

  // A fixed 32-byte reference block; nothing consults it.
  virtual const uint8_t* KnownAnswer() const;
  virtual void Start();
  virtual void Update(const void* Data, int32_t Size);
  virtual void Finish();
  // The digest bytes, writable in place (the first DigestSize bytes count).
  virtual uint8_t* Digest();
  virtual int32_t DigestSize() const { return 0; }
  virtual const THashClass& ClassType() const { return Class; }
  std::string_view ClassName() const override { return ClassType().ClassName; }

  // Hash actions: caAccumulate absorbs the data; caMix and caWipe overwrite
  // it with digests; caEncrypt and caDecrypt XOR it with a digest stream.
  void StartAction(TCodeAction Action) override;
  void FinishAction(TCodeAction Action) override;
  void ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) override;

  // Digest of Text by a new object of HashClass chained to Chained, as text in FormatId.
  static std::string DigestText(const THashClass& HashClass, std::string_view Text, TProtection* Chained = nullptr,
                                int32_t FormatId = -1);

 protected:
  // Runs at the end of Start (Starting) and of Finish (finishing).
  void MacHook(bool Starting);
};

class THash_MD4 : public THash {
 public:
  static const THashClass Class;
  explicit THash_MD4(TProtection* Chained = nullptr) : THash(Chained) {}
  ~THash_MD4() override;

  void Start() override;
  void Update(const void* Data, int32_t Size) override;
  // Pads with 0x80, zeros and the 64-bit little-endian bit count (upper half
  // always zero). Does not reset: a second Finish goes on from here.
  void Finish() override;
  uint8_t* Digest() override { return FChaining.data(); }
  int32_t DigestSize() const override { return 16; }
  const THashClass& ClassType() const override { return Class; }

 protected:
  static constexpr int32_t kBlockSize = 64;
  static constexpr int32_t kChainingWords = 10;
  virtual void Compress(const uint8_t* Block);
  void StartChaining(const uint32_t (&Values)[kChainingWords]);
  uint32_t ChainingWord(int I) const;
  void SetChainingWord(int I, uint32_t Value);

  int32_t FByteCount = 0;  // wraps at 2^32
  std::array<uint8_t, kBlockSize> FBlock{};
  // Chaining words kept as little-endian bytes: the digest is read and
  // changed in place through Digest().
  std::array<uint8_t, 4 * kChainingWords> FChaining{};
};

class THash_RipeMD256 : public THash_MD4 {
 public:
  static const THashClass Class;
  explicit THash_RipeMD256(TProtection* Chained = nullptr) : THash_MD4(Chained) {}

  void Start() override;
  int32_t DigestSize() const override { return 32; }
  const THashClass& ClassType() const override { return Class; }

 protected:
  void Compress(const uint8_t* Block) override;
};

// Chained to a hash, keys the hash's starting values with MacText.
class TMAC : public TProtection {
 public:
  explicit TMAC(std::string_view MacText = {}, TProtection* Chained = nullptr);
  ~TMAC() override;

  void SetMacText(std::string_view Value);
  // XORs the digest of MacText (by Hash's class) into Hash's starting values.
  virtual void KeyHashStart(THash& Hash);
  // Lets the chained object, if any, mix Hash's digest.
  virtual void KeyHashFinish(THash& Hash);
  std::string_view ClassName() const override { return "TMAC"; }

 private:
  std::string FMacText;
};

}  // namespace sfs
