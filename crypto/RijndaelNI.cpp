// The AES-NI path of the Rijndael block functions. Only the round function
// comes from the CPU: the round keys come from this cipher's schedule (the long-key
// expansion of this cipher is not the standard one).

#include "crypto/RijndaelCore.h"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>
#include <wmmintrin.h>

// Enables the AES and SSE2 instructions for single functions, so the rest of the program needs no
// special compiler flags and can still start on a CPU without them.
#define SFS_AESNI __attribute__((target("aes,sse2")))

namespace sfs {

namespace {

struct TRoundKeys {
  // Room for the longest case, 14 rounds plus the initial key. With fewer rounds the upper entries
  // are not loaded and must not be read.
  __m128i K[15];
};

SFS_AESNI inline void LoadKeys(const uint8_t* Half, int32_t Rounds, TRoundKeys& Keys) {
  // The schedule is a plain byte pointer with no promise of 16-byte alignment, so the unaligned
  // load is required.
  for (int32_t I = 0; I <= Rounds; ++I) Keys.K[I] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Half + 16 * I));
}

template <int Rounds>
SFS_AESNI inline __m128i Encrypt(const TRoundKeys& Keys, __m128i X) {
  // The aesenc instruction XORs its round key at the end of a round, so key 0 has to be applied by
  // hand first. The aesenclast instruction leaves out MixColumns, as the final round requires.
  X = _mm_xor_si128(X, Keys.K[0]);
  for (int R = 1; R < Rounds; ++R) X = _mm_aesenc_si128(X, Keys.K[R]);
  return _mm_aesenclast_si128(X, Keys.K[Rounds]);
}

template <int Rounds>
SFS_AESNI inline __m128i Decrypt(const TRoundKeys& Keys, __m128i X) {
  // The keys are used from last to first. The aesdec instruction expects round keys that have been
  // through InvMixColumns, so Keys must come from the second half of the schedule.
  X = _mm_xor_si128(X, Keys.K[Rounds]);
  for (int R = Rounds - 1; R >= 1; --R) X = _mm_aesdec_si128(X, Keys.K[R]);
  return _mm_aesdeclast_si128(X, Keys.K[0]);
}

SFS_AESNI inline __m128i Load(const uint8_t* P) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P)); }
SFS_AESNI inline void Store(uint8_t* P, __m128i V) { _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V); }

SFS_AESNI void WipeKeys(TRoundKeys& Keys) {
  for (auto& K : Keys.K) K = _mm_setzero_si128();
  // Tells the compiler that the memory may be read here, so it cannot drop the zeroing above as
  // writes to an object about to disappear.
  __asm__ __volatile__("" : : "r"(&Keys) : "memory");
}

// Mode 0: C = E(P ^ F), F ^= C. Each block waits for the one before.
template <int Rounds>
SFS_AESNI void ChainEncrypt(const uint8_t* Schedule, uint8_t* Chain, uint8_t* Buffer, size_t Blocks) {
  TRoundKeys Keys;
  LoadKeys(Schedule, Rounds, Keys);
  __m128i F = Load(Chain);
  for (size_t B = 0; B < Blocks; ++B) {
    uint8_t* P = Buffer + 16 * B;
    __m128i C = Encrypt<Rounds>(Keys, _mm_xor_si128(Load(P), F));
    Store(P, C);
    F = _mm_xor_si128(F, C);
  }
  // The register lives in F during the loop and reaches the caller's 16 bytes only here, so that
  // the next call continues the chain. With no blocks the value is written back unchanged.
  Store(Chain, F);
  WipeKeys(Keys);
}

// Mode 0 backwards: P = D(C) ^ F, F ^= C. The registers follow from the
// ciphertext alone, so eight blocks are deciphered side by side.
template <int Rounds>
SFS_AESNI void ChainDecrypt(const uint8_t* Schedule, uint8_t* Chain, uint8_t* Buffer, size_t Blocks) {
  TRoundKeys Keys;
  LoadKeys(Schedule + kRijndaelHalfSchedule, Rounds, Keys);
  __m128i F = Load(Chain);
  size_t B = 0;
  constexpr int kLanes = 8;
  // Takes only full groups of eight: with 19 blocks it runs twice, and the last three go through
  // the single-block loop below.
  for (; B + kLanes <= Blocks; B += kLanes) {
    uint8_t* P = Buffer + 16 * B;
    __m128i C[kLanes], X[kLanes], Reg[kLanes];
    for (int L = 0; L < kLanes; ++L) {
      // All eight ciphertext blocks are read before any plaintext is stored, because both share
      // the same buffer. Each lane notes the register before adding its own block, so lane 2 gets
      // F ^ C[0] ^ C[1].
      C[L] = Load(P + 16 * L);
      Reg[L] = F;
      F = _mm_xor_si128(F, C[L]);
      X[L] = _mm_xor_si128(C[L], Keys.K[Rounds]);
    }
    // Rounds form the outer loop so that consecutive instructions work on different lanes and need
    // not wait for each other's results.
    for (int R = Rounds - 1; R >= 1; --R)
      for (int L = 0; L < kLanes; ++L) X[L] = _mm_aesdec_si128(X[L], Keys.K[R]);
    for (int L = 0; L < kLanes; ++L)
      Store(P + 16 * L, _mm_xor_si128(_mm_aesdeclast_si128(X[L], Keys.K[0]), Reg[L]));
  }
  for (; B < Blocks; ++B) {
    uint8_t* P = Buffer + 16 * B;
    // The ciphertext is kept in C because Store overwrites it before the register is updated.
    __m128i C = Load(P);
    Store(P, _mm_xor_si128(Decrypt<Rounds>(Keys, C), F));
    F = _mm_xor_si128(F, C);
  }
  Store(Chain, F);
  WipeKeys(Keys);
}

// Turns the run-time round count into a template argument. A function template cannot be passed as
// a template template argument, hence the small structs with a static Run. Any count other than 10
// or 12 is run as 14 rounds, so Rounds must be the value RijndaelExpandKey returned.
template <template <int> class Fn, typename... Args>
void ByRounds(int32_t Rounds, Args... A) {
  if (Rounds == 10)
    Fn<10>::Run(A...);
  else if (Rounds == 12)
    Fn<12>::Run(A...);
  else
    Fn<14>::Run(A...);
}

template <int R>
struct TEncryptOne {
  SFS_AESNI static void Run(const uint8_t* Schedule, uint8_t* Block) {
    // The round keys are loaded and wiped for each single block, whereas the chain functions do so
    // once for a whole run of blocks.
    TRoundKeys Keys;
    LoadKeys(Schedule, R, Keys);
    Store(Block, Encrypt<R>(Keys, Load(Block)));
    WipeKeys(Keys);
  }
};

template <int R>
struct TDecryptOne {
  SFS_AESNI static void Run(const uint8_t* Schedule, uint8_t* Block) {
    TRoundKeys Keys;
    LoadKeys(Schedule + kRijndaelHalfSchedule, R, Keys);
    Store(Block, Decrypt<R>(Keys, Load(Block)));
    WipeKeys(Keys);
  }
};

template <int R>
struct TChainEncrypt {
  // Needs no target attribute of its own, as it only forwards to a function that has one.
  static void Run(const uint8_t* Schedule, uint8_t* Chain, uint8_t* Buffer, size_t Blocks) {
    ChainEncrypt<R>(Schedule, Chain, Buffer, Blocks);
  }
};

template <int R>
struct TChainDecrypt {
  static void Run(const uint8_t* Schedule, uint8_t* Chain, uint8_t* Buffer, size_t Blocks) {
    ChainDecrypt<R>(Schedule, Chain, Buffer, Blocks);
  }
};

}  // namespace

void RijndaelEncryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  ByRounds<TEncryptOne>(Rounds, Schedule, Block);
}

void RijndaelDecryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  ByRounds<TDecryptOne>(Rounds, Schedule, Block);
}

void RijndaelXorChainEncryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks) {
  ByRounds<TChainEncrypt>(Rounds, Schedule, Chain, Buffer, Blocks);
}

void RijndaelXorChainDecryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks) {
  ByRounds<TChainDecrypt>(Rounds, Schedule, Chain, Buffer, Blocks);
}

}  // namespace sfs

#else  // no AES instructions on this architecture: the portable path serves

namespace sfs {

// The portable path has to be named outright here: passing AesNi would lead straight back to this
// function without end.
void RijndaelEncryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  RijndaelEncryptBlock(TRijndaelPath::Portable, Schedule, Rounds, Block);
}
void RijndaelDecryptBlockNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  RijndaelDecryptBlock(TRijndaelPath::Portable, Schedule, Rounds, Block);
}
void RijndaelXorChainEncryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks) {
  // The count is turned back into bytes. It is a multiple of 16, so the callee's remainder step
  // does not run here and is left to the caller that split off the tail.
  RijndaelXorChainEncrypt(TRijndaelPath::Portable, Schedule, Rounds, Chain, Buffer, 16 * Blocks);
}
void RijndaelXorChainDecryptNI(const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Buffer,
                               size_t Blocks) {
  RijndaelXorChainDecrypt(TRijndaelPath::Portable, Schedule, Rounds, Chain, Buffer, 16 * Blocks);
}

}  // namespace sfs

#endif
