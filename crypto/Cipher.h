#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// The block cipher framework: key schedule, initialisation vector and
// chaining register buffers, eight chaining modes, key setup from raw bytes
// (Init) or from a key text hashed first (InitKey), and wiping of key material.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/Hash.h"
#include "crypto/Protection.h"
#include "crypto/SecureWipe.h"

namespace sfs {

class ECipherException : public Exception {
 public:
  ECipherException(std::string Message, int32_t FailureCode) : Exception(std::move(Message)), FFailureCode(FailureCode) {}
  int32_t FailureCode() const noexcept { return FFailureCode; }

 private:
  int32_t FFailureCode;
};

inline constexpr const char* kCipherNotInitialized = "%s is not initialized call Init() or InitKey() before.";
inline constexpr int32_t kCipherFailureNotInitialized = 3;

enum TChainMode : uint8_t {
  chmXorChain = 0,
  chmCBC = 1,
  chmCFB8 = 2,
  chmOFB8 = 3,
  chmECB = 4,
  chmXorChainMac = 5,
  chmCBCMac = 6,
  chmCFB8Mac = 7,
};

class TCipher;

// A cipher class: its layout, its reference block and how to make one.
struct TCipherClass {
  std::string_view ClassName;
  int32_t BlockSize;
  int32_t MaxKeySize;
  int32_t ScheduleSize;
  const uint8_t* (*KnownAnswer)();
  TCipher* (*Create)(std::string_view KeyText, TProtection* Chained);
};

// The hash class that new ciphers use for InitKey (RIPEMD-256 unless changed at start-up).
const THashClass& DefaultHashClass();
void SetDefaultHashClass(const THashClass& Class);

class TCipher : public TProtection {
 public:
  static constexpr int32_t kStatusInitialized = 1;  // bit index in FStatus
  static constexpr int32_t kMaxBlockSize = 64;

  ~TCipher() override;

  virtual const TCipherClass& ClassType() const = 0;
  std::string_view ClassName() const override { return ClassType().ClassName; }

  // Raises the not-initialised ECipherException without a key; resets the
  // chaining register (caWipe: randomises it; caAccumulate: leaves it).
  void StartAction(TCodeAction Action) override;
  void FinishAction(TCodeAction Action) override;
  // caDecrypt deciphers before the chained object; every other action
  // enciphers after it, so a chain is undone in reverse order.
  void ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) override;

  virtual void SetStatusFlag(int32_t Index, bool Value);
  // Last step of Init: IV's first BlockSize bytes become the initialisation
  // vector, or without IV the encipherment of the all-0xFF vector does; the
  // chaining register starts from it and the cipher is initialised.
  virtual void FinishInit(const void* IV);
  virtual void GetLayout(int32_t& BlockSize, int32_t& MaxKeySize, int32_t& ScheduleSize) const;
  virtual const uint8_t* KnownAnswer() const;
  virtual void EncryptBlock(void* Block) = 0;
  virtual void DecryptBlock(void* Block) = 0;
  // Key setup from the first Size bytes of Key (cut to 0..MaxKeySize).
  virtual void Init(const void* Key, int32_t Size, const void* IV) = 0;
  // Back to the start of the chain: the register takes the initialisation vector.
  virtual void ResetChain();
  // Uninitialises and overwrites every buffer (0xAA, 0x55, then 0xFF for the
  // vector and register and 0x00 for scratch and schedule).
  virtual void Scrub();

  // First step of Init: uninitialises, scrubs, and limits Size to 0..MaxKeySize.
  void BeginInit(int32_t& Size);
  // Keys the cipher with the digest of KeyText's bytes by the hash object
  // (as many bytes as both allow), then enciphers the digest in the hash
  // object so the raw key does not stay there.
  void InitKey(std::string_view KeyText, const void* IV);

  // Size bytes from Source into Dest (which may be Source) in the chaining
  // mode; the register carries over between calls. Raises ECipherException
  // (code 3) when no key is set up. Size <= 0 changes nothing.
  void EncryptBuffer(const void* Source, void* Dest, int32_t Size);
  void DecryptBuffer(const void* Source, void* Dest, int32_t Size);

  // Made from the hash class on first use; stays until the cipher goes.
  THash* HashObject();
  const THashClass& HashClass() const { return *FHashClass; }
  // Takes effect for the next InitKey (drops an existing hash object).
  void SetHashClass(const THashClass& Class);

  uint8_t ChainMode() const noexcept { return FChainMode; }
  void SetChainMode(uint8_t Mode) noexcept { FChainMode = Mode; }
  bool Initialized() const noexcept { return (FStatus >> kStatusInitialized) & 1; }
  uint32_t Status() const noexcept { return FStatus; }
  int32_t BlockSize() const noexcept { return FBlockSize; }
  int32_t MaxKeySize() const noexcept { return FMaxKeySize; }
  int32_t ScheduleSize() const noexcept { return FScheduleSize; }
  const uint8_t* InitVector() const noexcept { return FInitVector.data(); }
  const uint8_t* ChainRegister() const noexcept { return FChainRegister.data(); }
  const uint8_t* Schedule() const noexcept { return FSchedule.data(); }

 protected:
  // Takes the layout from Class and scrubs the new buffers. Derived classes
  // run InitKey themselves: Init is theirs.
  TCipher(const TCipherClass& Class, TProtection* Chained);

  void CheckInitialized() const;
  void TreatChainRegister(TCodeAction Action);
  void ShiftRegister(uint8_t Value);
  // Modes 0 and 1 (and ECB): the remainder is XORed with E(F), and F with E(F).
  void StreamRemainder(const uint8_t* Source, uint8_t* Dest, int32_t Size);

  uint8_t FChainMode = chmXorChain;
  TProtectionRef<THash> FHashObject;
  const THashClass* FHashClass;
  int32_t FMaxKeySize = 0;
  int32_t FBlockSize = 0;
  int32_t FScheduleSize = 0;
  TSecureBytes FScratch;
  TSecureBytes FInitVector;
  TSecureBytes FChainRegister;
  TSecureBytes FSchedule;
  uint32_t FStatus = 0;
};

// Cipher class registry: texts "Name=Description", each tied to its class.
struct TCipherClassEntry {
  std::string Text;
  const TCipherClass* Class;
};

// Name is trimmed; an empty one is made from the class name without its
// leading "T" and everything up to the first "_". An entry for the same class
// is replaced, otherwise one is appended.
void AddCipherClass(const TCipherClass& Class, std::string_view Name, std::string_view Description);
std::vector<TCipherClassEntry> CipherClassList();

}  // namespace sfs
