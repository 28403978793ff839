#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// The base of every cryptographic object (ciphers, hashes, random generators):
// reference counting, an optional chained object the data also passes
// through, and the action interface over buffers, streams, files and strings.
// Also the byte routines and seed routines they share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Exception.h"
#include "platform/Stream.h"

namespace sfs {

class EProtection : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* kCircularProtection = "Circular Protection detected, Protection Object is invalid.";

enum TCodeAction : uint8_t { caEncrypt = 0, caDecrypt = 1, caMix = 2, caAccumulate = 3, caWipe = 4 };
// A set of actions: bit i stands for action i.
using TCodeActions = uint8_t;
inline constexpr TCodeActions kAllCodeActions = 31;
constexpr bool HasAction(TCodeActions Set, TCodeAction A) { return (Set >> A) & 1; }

inline constexpr int32_t kApplyStreamBufferSize = 4096;

class TProtection {
 public:
  // Counts no reference itself: the creator either frees the object directly
  // or hands it to counted references (TProtectionRef, Chained), and then the
  // last Release frees it.
  explicit TProtection(TProtection* Chained = nullptr);
  virtual ~TProtection();
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;

  int32_t AddRef() noexcept;
  // Frees the object when the count returns to zero; returns the new count.
  int32_t Release() noexcept;
  int32_t RefCount() const noexcept { return FRefCount.load(); }

  // The chained object, or null when it is gone (freed directly by its owner).
  TProtection* Chained() const noexcept;
  // Takes a counted reference to Value and drops the old one. Raises
  // EProtection kCircularProtection, changing nothing, when the chain from
  // Value leads back to this object.
  void SetChained(TProtection* Value);

  TCodeActions Actions() const noexcept { return FActions; }
  void SetActions(TCodeActions Value) noexcept { FActions = Value; }

  // Base behaviour: pass the call on to the chained object, if any.
  virtual void StartAction(TCodeAction Action);
  virtual void FinishAction(TCodeAction Action);
  virtual void ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action);

  // Runs the action over Size bytes of Source (from its position; Size < 0:
  // all of it from position 0) in 4096-byte chunks, writing each chunk back
  // to Dest (null: Source) at Dest's own running position unless Action is
  // caAccumulate. Stops at the first read that gives nothing. FinishAction
  // runs also when a chunk fails; the failure passes on.
  virtual void ApplyStream(TStream* Source, TStream* Dest, TCodeAction Action, int64_t Size = -1);
  // Applies the action to a file: into DestName (created or truncated) when
  // it names another file, else in place; caAccumulate only reads. Raises
  // the stream's errors when a file cannot be opened.
  virtual void ApplyFile(const std::string& SourceName, const std::string& DestName, TCodeAction Action);
  // Applies the action to the bytes of Source: for caDecrypt Source is text
  // in FormatId and the result raw bytes; otherwise Source is raw and the
  // result text in FormatId. Empty Source gives an empty result.
  virtual std::string ApplyString(const std::string& Source, TCodeAction Action, int32_t FormatId = -1);
  // StartAction, ApplyChunk, FinishAction (also on failure); returns Size.
  virtual int32_t ApplyBuffer(void* Buffer, int32_t Size, TCodeAction Action);

  virtual std::string_view ClassName() const { return "TProtection"; }

 protected:
  TCodeActions FActions = kAllCodeActions;

 private:
  std::atomic<int32_t> FRefCount{0};
  std::shared_ptr<const char> FLife;  // expires when this object is destroyed
  TProtection* FChained = nullptr;
  std::weak_ptr<const char> FChainedLife;
};

// A counted reference to a protection object.
template <typename T>
class TProtectionRef {
 public:
  TProtectionRef() = default;
  explicit TProtectionRef(T* P) : FPtr(P) {
    if (FPtr) FPtr->AddRef();
  }
  TProtectionRef(const TProtectionRef& O) : TProtectionRef(O.FPtr) {}
  TProtectionRef(TProtectionRef&& O) noexcept : FPtr(O.FPtr) { O.FPtr = nullptr; }
  TProtectionRef& operator=(TProtectionRef O) noexcept {
    std::swap(FPtr, O.FPtr);
    return *this;
  }
  ~TProtectionRef() {
    if (FPtr) FPtr->Release();
  }
  void Reset(T* P = nullptr) { *this = TProtectionRef(P); }
  T* Get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

 private:
  T* FPtr = nullptr;
};

// Progress of ApplyStream: (Sender, Current, Maximum). Set at start-up; an
// empty function switches it off.
using TProgressEvent = std::function<void(TProtection* Sender, int64_t Current, int64_t Maximum)>;
void SetProgressHandler(TProgressEvent Handler);

// Out[i] := A[i] XOR B[i] for i < Size; Out may be A or B.
void XorBlocks(const void* A, const void* B, int32_t Size, void* Out) noexcept;
// 0 when equal, else the difference of the first unequal pair (A byte minus B byte).
int32_t CompareBytes(const void* A, const void* B, int32_t Size) noexcept;

// Runs h := ((h XOR byte) * 0x08088405 + 1) mod 2^32 over Buffer from Seed,
// replacing each byte by the top byte of h; returns the final h (Seed for a
// null Buffer).
uint32_t MixSeed(uint32_t Seed, void* Buffer, int32_t Size) noexcept;
// Milliseconds of the UTC day XOR both halves of the performance counter.
uint32_t ClockSeed();

}  // namespace sfs
