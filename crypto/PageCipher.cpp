/*
 * Enciphers or deciphers a buffer in place under a key text, reusing one derived key setup while
 * somebody holds it. The entry points differ only in direction and path and meet in RunPage, which
 * takes a setup from the cache or derives one for the call. TPageKeyHold adds entries to the cache
 * and counts the holds on them; the last hold removes the entry. One mutex guards the list, while
 * key derivation and ciphering run outside it on setups that are read-only once made.
 */
#include "crypto/PageCipher.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "crypto/PageCipherInternal.h"
#include "crypto/Rijndael.h"
#include "crypto/RijndaelCore.h"
#include "crypto/SecureWipe.h"

namespace sfs {

namespace {

// The key setup of one key text, as a fresh cipher would have it after InitKey.
struct TPageKey {
  TSecureString KeyText;
  const THashClass* HashClass = nullptr;
  int32_t Rounds = 0;
  alignas(16) uint8_t Schedule[kRijndaelScheduleSize];
  uint8_t InitVector[kRijndaelBlockSize];

  ~TPageKey() {
    SecureWipe(Schedule, sizeof Schedule);
    SecureWipe(InitVector, sizeof InitVector);
  }
};

using TPageKeyPtr = std::shared_ptr<const TPageKey>;

// Holds counts the live TPageKeyHold objects on Key and changes only under GCacheLock.
struct TCacheEntry {
  TPageKeyPtr Key;
  int32_t Holds = 0;
};

std::mutex GCacheLock;
std::list<TCacheEntry> GCache;  // only key texts that a TPageKeyHold keeps

// The hash class is compared by address; it is part of the identity because the same text hashed
// by another class gives another key.
bool SameKey(const TPageKey& K, const std::string& KeyText, const THashClass* HashClass) {
  return K.HashClass == HashClass && K.KeyText.size() == KeyText.size() &&
         std::memcmp(K.KeyText.data(), KeyText.data(), KeyText.size()) == 0;
}

TPageKeyPtr MakePageKey(const std::string& KeyText) {
  // The cipher itself derives the key, so the cache can never disagree with it.
  TCipher_Rijndael Cipher(KeyText);
  if (!Cipher.Initialized()) return nullptr;
  auto Key = std::make_shared<TPageKey>();
  Key->KeyText = TSecureString(KeyText.data(), KeyText.size());
  Key->HashClass = &Cipher.HashClass();
  Key->Rounds = Cipher.RoundCount();
  std::memcpy(Key->Schedule, Cipher.Schedule(), sizeof Key->Schedule);
  std::memcpy(Key->InitVector, Cipher.InitVector(), sizeof Key->InitVector);
  return Key;
}

// The caller must hold GCacheLock for as long as it uses the iterator, since another thread could
// remove the entry.
std::list<TCacheEntry>::iterator FindEntry(const std::string& KeyText, const THashClass* HashClass) {
  for (auto It = GCache.begin(); It != GCache.end(); ++It)
    if (SameKey(*It->Key, KeyText, HashClass)) return It;
  return GCache.end();
}

TPageKeyPtr FindPageKey(const std::string& KeyText) {
  {
    std::lock_guard<std::mutex> Guard(GCacheLock);
    auto It = FindEntry(KeyText, &DefaultHashClass());
    // The returned pointer shares ownership, so the setup stays valid after the lock is released
    // even if its last hold goes meanwhile.
    if (It != GCache.end()) return It->Key;
  }
  // Not held by anybody: derived for this call only, and wiped after it.
  return MakePageKey(KeyText);
}

bool RunPage(const std::string& KeyText, uint8_t* Buffer, int32_t Size, bool Encipher, TRijndaelPath Path) noexcept {
  try {
    if (KeyText.empty()) return false;  // such a cipher has no key
    // Tested before the buffer, so a null Buffer with Size 0 succeeds whenever the key text yields
    // a setup.
    if (Size <= 0) return FindPageKey(KeyText) != nullptr;
    if (Buffer == nullptr) return false;
    TPageKeyPtr Key = FindPageKey(KeyText);
    if (!Key) return false;
    alignas(16) uint8_t Chain[kRijndaelBlockSize];
    // The chain starts from a private copy, because the setup is const and other threads may be
    // using it.
    std::memcpy(Chain, Key->InitVector, sizeof Chain);
    if (Encipher)
      RijndaelXorChainEncrypt(Path, Key->Schedule, Key->Rounds, Chain, Buffer, static_cast<size_t>(Size));
    else
      RijndaelXorChainDecrypt(Path, Key->Schedule, Key->Rounds, Chain, Buffer, static_cast<size_t>(Size));
    SecureWipe(Chain, sizeof Chain);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool EncipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size) {
  return RunPage(KeyText, Buffer, Size, true, RijndaelDefaultPath());
}

bool DecipherWithKeyText(const std::string& KeyText, uint8_t* Buffer, int32_t Size) {
  return RunPage(KeyText, Buffer, Size, false, RijndaelDefaultPath());
}

bool EncipherWithKeyTextPortable(const std::string& KeyText, uint8_t* Buffer, int32_t Size) {
  return RunPage(KeyText, Buffer, Size, true, TRijndaelPath::Portable);
}

bool DecipherWithKeyTextPortable(const std::string& KeyText, uint8_t* Buffer, int32_t Size) {
  return RunPage(KeyText, Buffer, Size, false, TRijndaelPath::Portable);
}

void ClearPageCipherCache() noexcept {
  std::list<TCacheEntry> Dropped;  // wiped once the lock is gone
  std::lock_guard<std::mutex> Guard(GCacheLock);
  for (auto It = GCache.begin(); It != GCache.end();) {
    // Taken before the splice, which moves the node into Dropped; stepping on from It afterwards
    // would walk the wrong list.
    auto Next = std::next(It);
    if (It->Holds <= 0) Dropped.splice(Dropped.end(), GCache, It);
    It = Next;
  }
}

TPageKeyHold::TPageKeyHold(const std::string& KeyText) {
  if (KeyText.empty()) return;
  const THashClass* HashClass = &DefaultHashClass();
  {
    std::lock_guard<std::mutex> Guard(GCacheLock);
    auto It = FindEntry(KeyText, HashClass);
    if (It != GCache.end()) {
      ++It->Holds;
      FKey = It->Key;
      return;
    }
  }
  // Derived outside the lock; another thread may have added it meanwhile.
  TPageKeyPtr Key = MakePageKey(KeyText);
  if (!Key) return;
  std::lock_guard<std::mutex> Guard(GCacheLock);
  // If two threads both missed, the first inserts its setup and sets Holds to 1; the second finds
  // that entry here, raises Holds to 2 and lets its own setup go.
  auto It = FindEntry(KeyText, HashClass);
  if (It == GCache.end()) It = GCache.insert(GCache.end(), TCacheEntry{Key, 0});
  ++It->Holds;
  FKey = It->Key;
}

TPageKeyHold::~TPageKeyHold() {
  if (!FKey) return;
  std::list<TCacheEntry> Dropped;  // wiped once the lock is gone
  {
    std::lock_guard<std::mutex> Guard(GCacheLock);
    for (auto It = GCache.begin(); It != GCache.end(); ++It) {
      // Matched by address, so the hold need not keep the key text.
      if (It->Key != FKey) continue;
      if (--It->Holds <= 0) Dropped.splice(Dropped.end(), GCache, It);
      break;
    }
  }
  FKey.reset();
}

size_t PageCipherCacheSize() {
  std::lock_guard<std::mutex> Guard(GCacheLock);
  return GCache.size();
}

bool PageKeyCached(const std::string& KeyText) {
  std::lock_guard<std::mutex> Guard(GCacheLock);
  return FindEntry(KeyText, &DefaultHashClass()) != GCache.end();
}

}  // namespace sfs
