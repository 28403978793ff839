/*
 * Computes MD4 and RIPEMD-256 digests, and lets a hash act as a link in a protection chain or be
 * keyed by a MAC text. A digest takes Start, any number of Update calls, then Finish. Both
 * algorithms share the buffering and padding and differ in their starting words and Compress,
 * which folds one 64-byte block into the chaining words. Start and Finish also call MacHook,
 * through which a chained TMAC alters the starting value and a chained object receives the
 * finished digest. ApplyChunk reuses the same calls to absorb, scramble or encipher a buffer.
 */
#include "crypto/Hash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "crypto/SecureWipe.h"
#include "crypto/StringFormat.h"
#include "platform/LittleEndian.h"

namespace sfs {

namespace {

// Reference blocks: nothing in the library consults them. The family's own
// blocks are their digests of "abc" (zero-filled to 32 bytes).
constexpr uint8_t kHashKnownAnswer[32] = {};
constexpr uint8_t kMD4KnownAnswer[32] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                         0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
constexpr uint8_t kRipeMD256KnownAnswer[32] = {0xaf, 0xbd, 0x6e, 0x22, 0x8b, 0x9d, 0x8c, 0xbb, 0xce, 0xf5, 0xca,
                                               0x2d, 0x03, 0xe6, 0xdb, 0xa1, 0x0a, 0xc0, 0xbc, 0x7d, 0xcb, 0xe4,
                                               0x68, 0x0e, 0x1e, 0x42, 0xd2, 0xe9, 0x75, 0x45, 0x9b, 0x65};

// The base class has no digest; it reads as this shared block.
uint8_t GSharedDigest[32] = {};

// Both start tables have ten words because StartChaining fills the whole chaining array. MD4's
// Compress changes only words 0 to 3 and RIPEMD-256's words 0 to 7; the others keep their starting
// values.
constexpr uint32_t kMD4Start[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                    0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F};
constexpr uint32_t kRipeMD256Start[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0x76543210,
                                          0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x01234567, 0x3C2D1E0F};

}  // namespace

// ---- THash -------------------------------------------------------------------------------------

const THashClass THash::Class{"THash", 0, [] { return &kHashKnownAnswer[0]; },
                              [](TProtection* Chained) -> THash* { return new THash(Chained); }};

const uint8_t* THash::KnownAnswer() const { return ClassType().KnownAnswer(); }
void THash::Start() { MacHook(true); }
void THash::Update(const void*, int32_t) {}
void THash::Finish() { MacHook(false); }
uint8_t* THash::Digest() { return GSharedDigest; }

// A chained TMAC is called at both ends of the hash. Any other chained object is called only at
// the end and gets the digest to mix in place, which can change the digest the caller then reads.
void THash::MacHook(bool Starting) {
  TProtection* C = Chained();
  if (C == nullptr) return;
  if (auto* Mac = dynamic_cast<TMAC*>(C)) {
    if (Starting)
      Mac->KeyHashStart(*this);
    else
      Mac->KeyHashFinish(*this);
  } else if (!Starting) {
    C->ApplyBuffer(Digest(), DigestSize(), caMix);
  }
}

void THash::StartAction(TCodeAction Action) {
  Start();
  // Comes after Start because Start resets the chaining words, which would discard the seed.
  if (Action == caWipe) MixSeed(ClockSeed(), Digest(), DigestSize());
  TProtection::StartAction(Action);
}

void THash::FinishAction(TCodeAction Action) {
  TProtection::FinishAction(Action);
  // After accumulating, the digest has to be completed so that it can be read. The other actions
  // have already finished the hash piece by piece, so it is restarted instead, and their last
  // digest does not stay behind.
  if (Action == caAccumulate)
    Finish();
  else
    Start();
}

void THash::ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) {
  auto OwnStep = [&] {
    if (Buffer == nullptr || !HasAction(FActions, Action)) return;
    auto* P = static_cast<uint8_t*>(Buffer);
    if (Action == caAccumulate) {
      Update(P, Size);
      return;
    }
    // The buffer is handled in digest-sized pieces: with a 32-byte digest, 70 bytes go as 32, 32
    // and 6. A hash without a digest does nothing here, and the check also keeps the loop from
    // standing still.
    const int32_t N = DigestSize();
    if (N <= 0) return;
    for (int32_t Offset = 0; Offset < Size; Offset += N) {
      int32_t Piece = std::min(N, Size - Offset);
      if (Action == caMix || Action == caWipe) {
        // Each piece is overwritten by the digest that includes it, which cannot be undone. There
        // is no Start between pieces, so the chaining words run on and equal pieces at different
        // offsets normally come out different.
        Update(P + Offset, Piece);
        Finish();
        std::memcpy(P + Offset, Digest(), static_cast<size_t>(Piece));
      } else {
        // Copied first: Update may compress into the very bytes it is reading.
        uint8_t Previous[64];
        std::memcpy(Previous, Digest(), static_cast<size_t>(std::min(N, 64)));
        // The digest is hashed again to give the next stretch of key stream. The buffer's own
        // bytes never enter the hash, so enciphering and deciphering use the same code and only
        // need the same starting state.
        Update(Previous, std::min(N, 64));
        Finish();
        XorBlocks(P + Offset, Digest(), Piece, P + Offset);
        SecureWipe(Previous, sizeof Previous);
      }
    }
  };
  // Deciphering undoes this object's step before the chained one's, the reverse of the order used
  // for the other actions.
  if (Action == caDecrypt) {
    OwnStep();
    TProtection::ApplyChunk(Buffer, Size, Action);
  } else {
    TProtection::ApplyChunk(Buffer, Size, Action);
    OwnStep();
  }
}

std::string THash::DigestText(const THashClass& HashClass, std::string_view Text, TProtection* Chained,
                              int32_t FormatId) {
  // Works on a hash object of its own, so a hash already running elsewhere is not disturbed;
  // KeyHashStart relies on this.
  std::unique_ptr<THash> Hash(HashClass.Create(Chained));
  Hash->Start();
  Hash->Update(Text.data(), static_cast<int32_t>(Text.size()));
  Hash->Finish();
  return BinaryToFormat(Hash->Digest(), Hash->DigestSize(), FormatId);
}

// ---- MD4 and the shared block handling ---------------------------------------------------------

const THashClass THash_MD4::Class{"THash_MD4", 16, [] { return &kMD4KnownAnswer[0]; },
                                  [](TProtection* Chained) -> THash* { return new THash_MD4(Chained); }};

THash_MD4::~THash_MD4() {
  SecureWipe(FChaining.data(), FChaining.size());
  SecureWipe(FBlock.data(), FBlock.size());
}

uint32_t THash_MD4::ChainingWord(int I) const { return GetLE32(&FChaining[4 * static_cast<size_t>(I)]); }
void THash_MD4::SetChainingWord(int I, uint32_t Value) { PutLE32(&FChaining[4 * static_cast<size_t>(I)], Value); }

void THash_MD4::StartChaining(const uint32_t (&Values)[kChainingWords]) {
  FBlock.fill(0);
  for (int I = 0; I < kChainingWords; ++I) SetChainingWord(I, Values[I]);
  FByteCount = 0;
  // Must come after the words are set: a chained TMAC XORs its key digest into them, and setting
  // them later would erase it.
  MacHook(true);
}

void THash_MD4::Start() { StartChaining(kMD4Start); }

void THash_MD4::Update(const void* Data, int32_t Size) {
  if (Data == nullptr || Size <= 0) return;
  const auto* P = static_cast<const uint8_t*>(Data);
  auto N = static_cast<uint32_t>(Size);
  uint32_t Pos = static_cast<uint32_t>(FByteCount) % kBlockSize;
  // Added as unsigned so that the count wraps instead of overflowing. 2^32 is a multiple of 64, so
  // the position in the block stays right after a wrap.
  FByteCount = static_cast<int32_t>(static_cast<uint32_t>(FByteCount) + N);
  if (Pos > 0) {
    // Tops up a partly filled block first. With 10 bytes waiting and 150 arriving, 54 complete the
    // block, 64 are compressed straight from the input and 32 are kept, matching 160 mod 64.
    uint32_t Take = std::min<uint32_t>(kBlockSize - Pos, N);
    std::memcpy(&FBlock[Pos], P, Take);
    P += Take;
    N -= Take;
    // The input ended before the block was full; compressing now would take in stale bytes.
    if (Pos + Take < static_cast<uint32_t>(kBlockSize)) return;
    Compress(FBlock.data());
  }
  for (; N >= static_cast<uint32_t>(kBlockSize); N -= kBlockSize, P += kBlockSize) Compress(P);
  std::memcpy(FBlock.data(), P, N);
}

void THash_MD4::Finish() {
  // At most 63 bytes are waiting, since Update compresses a block as soon as it is full, so there
  // is room for the 0x80 marker.
  uint32_t I = static_cast<uint32_t>(FByteCount) % kBlockSize;
  FBlock[I] = 0x80;
  // The last 8 bytes are reserved for the length. With 55 bytes waiting the marker lands at index
  // 55 and one block is enough; with 56 it takes index 56, so this block is compressed without a
  // length and a second one carries it.
  if (I + 1 > 56) {
    std::fill(FBlock.begin() + I + 1, FBlock.end(), 0);
    Compress(FBlock.data());
    std::fill(FBlock.begin(), FBlock.begin() + 56, 0);
  } else {
    std::fill(FBlock.begin() + I + 1, FBlock.begin() + 56, 0);
  }
  // The length is stored in bits: a 3-byte message stores 24.
  PutLE32(&FBlock[56], static_cast<uint32_t>(FByteCount) * 8u);
  PutLE32(&FBlock[60], 0);
  Compress(FBlock.data());
  SecureWipe(FBlock.data(), FBlock.size());
  // Runs last, so the chained object sees the finished digest.
  MacHook(false);
}

void THash_MD4::Compress(const uint8_t* Block) {
  uint32_t X[16];
  GetLE32Array(X, Block, 16);
  uint32_t A = ChainingWord(0), B = ChainingWord(1), C = ChainingWord(2), D = ChainingWord(3);

  auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };

  // Each round: 16 steps rotating the roles of a, b, c, d.
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kShift1[4] = {3, 7, 11, 19};
  static constexpr int kShift2[4] = {3, 5, 9, 13};
  static constexpr int kShift3[4] = {3, 9, 11, 15};
  for (int I = 0; I < 16; ++I) {
    uint32_t T = std::rotl(A + F(B, C, D) + X[I], kShift1[I % 4]);
    // The new value becomes B and the others move along one place. After 16 steps each word is
    // back in its own role, so a round needs no reordering at its end.
    A = D, D = C, C = B, B = T;
  }
  for (int I = 0; I < 16; ++I) {
    // Rounds two and three take the message words in another order: step 1 reads X[4] here and
    // X[8] in the next loop.
    uint32_t T = std::rotl(A + G(B, C, D) + X[kOrder2[I]] + 0x5A827999u, kShift2[I % 4]);
    A = D, D = C, C = B, B = T;
  }
  for (int I = 0; I < 16; ++I) {
    uint32_t T = std::rotl(A + H(B, C, D) + X[kOrder3[I]] + 0x6ED9EBA1u, kShift3[I % 4]);
    A = D, D = C, C = B, B = T;
  }
  // The block's result is added to the value from before the block, so the chaining words must
  // stay untouched until this point.
  SetChainingWord(0, ChainingWord(0) + A);
  SetChainingWord(1, ChainingWord(1) + B);
  SetChainingWord(2, ChainingWord(2) + C);
  SetChainingWord(3, ChainingWord(3) + D);
  // These are copies of message words, which may come from a key or MAC text.
  SecureWipe(X, sizeof X);
}

// ---- RIPEMD-256 --------------------------------------------------------------------------------

const THashClass THash_RipeMD256::Class{"THash_RipeMD256", 32, [] { return &kRipeMD256KnownAnswer[0]; },
                                        [](TProtection* Chained) -> THash* { return new THash_RipeMD256(Chained); }};

void THash_RipeMD256::Start() { StartChaining(kRipeMD256Start); }

void THash_RipeMD256::Compress(const uint8_t* Block) {
  static constexpr uint8_t kWordLeft[64] = {
      0, 1,  2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,
      2, 14, 11, 8,  3,  10, 14, 4,  9, 15, 8, 1,  2,  7,  0,  6,  13, 11, 5, 12, 1,  9,  11, 10, 0,  8,  12, 4,
      13, 3, 7,  15, 14, 5,  6,  2};
  static constexpr uint8_t kWordRight[64] = {
      5,  14, 7,  0, 9, 2,  11, 4, 13, 6, 15, 8,  1,  10, 3, 12, 6,  11, 3,  7,  0, 13, 5, 10, 14, 15, 8,  12,
      4,  9,  1,  2, 15, 5, 1,  3, 7,  14, 6, 9,  11, 8,  12, 2, 10, 0,  4,  13, 8,  6,  4,  1, 3,  11, 15, 0,
      5,  12, 2,  13, 9, 7, 10, 14};
  static constexpr uint8_t kShiftLeft[64] = {
      11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,
      7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,
      5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
  static constexpr uint8_t kShiftRight[64] = {
      8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,
      9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14,
      13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
  static constexpr uint32_t kConstLeft[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
  static constexpr uint32_t kConstRight[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

  auto Fn = [](int Round, uint32_t x, uint32_t y, uint32_t z) -> uint32_t {
    switch (Round) {
      case 0: return x ^ y ^ z;
      case 1: return (x & y) | (~x & z);
      case 2: return (x | ~y) ^ z;
      default: return (x & z) | (y & ~z);
    }
  };

  uint32_t X[16];
  GetLE32Array(X, Block, 16);
  uint32_t L[4], R[4];  // a, b, c, d of each line
  // Chaining words 0 to 3 feed the left line and 4 to 7 the right. Both lines read the same
  // message block.
  for (int I = 0; I < 4; ++I) {
    L[I] = ChainingWord(I);
    R[I] = ChainingWord(I + 4);
  }
  for (int Round = 0; Round < 4; ++Round) {
    for (int Step = 0; Step < 16; ++Step) {
      // J indexes the flat word and shift tables. Round 2, step 3 gives 35, so the left line reads
      // X[4] and rotates by 7.
      int J = 16 * Round + Step;
      uint32_t TL = std::rotl(L[0] + Fn(Round, L[1], L[2], L[3]) + X[kWordLeft[J]] + kConstLeft[Round],
                              kShiftLeft[J]);
      L[0] = L[3], L[3] = L[2], L[2] = L[1], L[1] = TL;
      // The right line takes the round functions in reverse: in round 0 it uses function 3 while
      // the left line uses function 0.
      uint32_t TR = std::rotl(R[0] + Fn(3 - Round, R[1], R[2], R[3]) + X[kWordRight[J]] + kConstRight[Round],
                              kShiftRight[J]);
      R[0] = R[3], R[3] = R[2], R[2] = R[1], R[1] = TR;
    }
    // After round k the lines exchange their word k (a, then b, c, d).
    std::swap(L[Round], R[Round]);
  }
  for (int I = 0; I < 4; ++I) {
    // Each line is added back to its own half. The halves influence each other only through the
    // word exchanged after each round, so dropping a swap would leave them less mixed and change
    // the digest.
    SetChainingWord(I, ChainingWord(I) + L[I]);
    SetChainingWord(I + 4, ChainingWord(I + 4) + R[I]);
  }
  SecureWipe(X, sizeof X);
}

// ---- TMAC --------------------------------------------------------------------------------------

TMAC::TMAC(std::string_view MacText, TProtection* Chained) : TProtection(Chained), FMacText(MacText) {}

// Scrubs the capacity, not just the length, because an earlier, longer text may have left bytes
// past the current end.
TMAC::~TMAC() { SecureScrub(FMacText.data(), FMacText.capacity()); }

void TMAC::SetMacText(std::string_view Value) {
  // Done before assign, which may move to a new buffer and release the old one with the text still
  // in it. Value must therefore not be a view into FMacText.
  SecureScrub(FMacText.data(), FMacText.capacity());
  FMacText.assign(Value);
}

void TMAC::KeyHashStart(THash& Hash) {
  if (FMacText.empty()) return;
  // The text is hashed with the same class, so its digest is as long as the one it is XORed into.
  // The new hash is chained to what lies behind this MAC, not to the MAC itself; otherwise its
  // Start would come back here without end. An empty text leaves the hash unkeyed.
  std::string T = THash::DigestText(Hash.ClassType(), FMacText, Chained(), kFormatCopy);
  XorBlocks(Hash.Digest(), T.data(), static_cast<int32_t>(T.size()), Hash.Digest());
  SecureScrub(T.data(), T.capacity());
}

void TMAC::KeyHashFinish(THash& Hash) {
  // Passes the digest on to the next object, as MacHook does for a chained object that is not a
  // TMAC.
  if (TProtection* C = Chained()) C->ApplyBuffer(Hash.Digest(), Hash.DigestSize(), caMix);
}

}  // namespace sfs
