/*
 * Computes the Rijndael block cipher from lookup tables built at compile time, and runs it on
 * single blocks or in a chained mode. RijndaelExpandKey has to come first: it fills the
 * enciphering round keys and, 240 bytes further on, the deciphering ones, and returns the round
 * count that the other calls need. The block and chain functions choose the portable or the AES-NI
 * routines by the Path they are given. Both paths read the same schedule and give the same bytes,
 * so data enciphered on one can be deciphered on the other.
 */
#include "crypto/RijndaelCore.h"

#include <array>
#include <bit>
#include <cstring>

#include "crypto/SecureWipe.h"
#include "platform/LittleEndian.h"

namespace sfs {

namespace {

// Doubles B in GF(2^8). A bit pushed out at the top is folded back as 0x1B: 0x57 gives 0xAE, while
// 0x80 gives 0x1B.
constexpr uint8_t XTime(uint8_t B) { return static_cast<uint8_t>(B << 1 ^ ((B & 0x80) ? 0x1B : 0)); }

// Adds up the doublings of A picked by the set bits of B, with XOR as the addition. GfMul(0x57, 3)
// is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t GfMul(uint8_t A, uint8_t B) {
  uint8_t R = 0;
  while (B) {
    if (B & 1) R ^= A;
    A = XTime(A);
    B >>= 1;
  }
  return R;
}

struct TSBoxes {
  std::array<uint8_t, 256> S{};
  std::array<uint8_t, 256> Inv{};
};

constexpr TSBoxes MakeSBoxes() {
  // Powers of the generator 3 give the multiplicative inverses.
  std::array<uint8_t, 256> Exp{}, Log{};
  uint8_t X = 1;
  for (int I = 0; I < 255; ++I) {
    Exp[I] = X;
    Log[X] = static_cast<uint8_t>(I);
    // X ^ XTime(X) is X times 3. The 255 steps visit each nonzero byte once; Log[0] is never set,
    // which is why zero is handled apart below.
    X = static_cast<uint8_t>(X ^ XTime(X));
  }
  TSBoxes B;
  for (int I = 0; I < 256; ++I) {
    // 3^255 is 1, so the inverse of 3^n is 3^(255-n). The % 255 is needed for I = 1, whose log 0
    // would otherwise index Exp[255], an entry the loop above does not fill.
    uint8_t Inv = I == 0 ? 0 : Exp[(255 - Log[I]) % 255];
    uint8_t S = Inv;
    // The affine step: the inverse is XORed with itself rotated left by 1 to 4 bits, then with
    // 0x63. For I = 0 only the constant is left, so S[0] is 0x63 and Inv[0x63] is 0.
    for (int K = 1; K <= 4; ++K) S ^= static_cast<uint8_t>(Inv << K | Inv >> (8 - K));
    S ^= 0x63;
    B.S[I] = S;
    B.Inv[S] = static_cast<uint8_t>(I);
  }
  return B;
}

constexpr TSBoxes kBoxes = MakeSBoxes();
static_assert(kBoxes.S[0x00] == 0x63 && kBoxes.S[0x53] == 0xED && kBoxes.Inv[0x63] == 0x00);

// Column words hold row 0 in their low byte. Table k is the contribution of a
// byte in row k to the mixed column.
using TTables = std::array<std::array<uint32_t, 256>, 4>;

// Folds the S-box and the column mixing into one lookup. For byte 0 the S-box gives 0x63, its
// double is 0xC6 and its triple 0xA5, so W is 0xA56363C6; the table for row 1 holds the same word
// rotated by one byte, 0x6363C6A5.
constexpr TTables MakeTables(bool Inverse) {
  TTables T{};
  for (int I = 0; I < 256; ++I) {
    uint32_t W;
    if (!Inverse) {
      uint8_t S = kBoxes.S[I];
      W = PackLE32(GfMul(S, 2), S, S, GfMul(S, 3));
    } else {
      uint8_t S = kBoxes.Inv[I];
      W = PackLE32(GfMul(S, 14), GfMul(S, 9), GfMul(S, 13), GfMul(S, 11));
    }
    for (int K = 0; K < 4; ++K) T[K][I] = std::rotl(W, 8 * K);
  }
  return T;
}

constexpr TTables kTe = MakeTables(false);
constexpr TTables kTd = MakeTables(true);

// Ten entries are enough: a 10-round schedule uses them all (word 40 gives index 9), a 12-round
// one uses eight and the long-key loop seven.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

inline uint8_t Byte(uint32_t W, int K) { return static_cast<uint8_t>(W >> (8 * K)); }

inline uint32_t SubWord(uint32_t W) {
  return PackLE32(kBoxes.S[Byte(W, 0)], kBoxes.S[Byte(W, 1)], kBoxes.S[Byte(W, 2)], kBoxes.S[Byte(W, 3)]);
}

// (a0, a1, a2, a3) -> (a1, a2, a3, a0), with a0 in the low byte.
inline uint32_t RotWord(uint32_t W) { return std::rotr(W, 8); }

// The inverse tables undo the S-box they include, so S-box first: what is left is InvMixColumns.
inline uint32_t InvMixColumn(uint32_t W) {
  return kTd[0][kBoxes.S[Byte(W, 0)]] ^ kTd[1][kBoxes.S[Byte(W, 1)]] ^ kTd[2][kBoxes.S[Byte(W, 2)]] ^
         kTd[3][kBoxes.S[Byte(W, 3)]];
}

void EncryptPortable(const uint8_t* RoundKeys, int32_t Rounds, uint8_t* Block) {
  const uint8_t* K = RoundKeys;
  uint32_t S0 = GetLE32(Block) ^ GetLE32(K), S1 = GetLE32(Block + 4) ^ GetLE32(K + 4);
  uint32_t S2 = GetLE32(Block + 8) ^ GetLE32(K + 8), S3 = GetLE32(Block + 12) ^ GetLE32(K + 12);
  for (int32_t R = 1; R < Rounds; ++R) {
    K += 16;
    // Taking row k from column C + k performs ShiftRows. The results go to T0..T3 first because
    // each new column needs bytes from all four old ones.
    uint32_t T0 = kTe[0][Byte(S0, 0)] ^ kTe[1][Byte(S1, 1)] ^ kTe[2][Byte(S2, 2)] ^ kTe[3][Byte(S3, 3)] ^ GetLE32(K);
    uint32_t T1 =
        kTe[0][Byte(S1, 0)] ^ kTe[1][Byte(S2, 1)] ^ kTe[2][Byte(S3, 2)] ^ kTe[3][Byte(S0, 3)] ^ GetLE32(K + 4);
    uint32_t T2 =
        kTe[0][Byte(S2, 0)] ^ kTe[1][Byte(S3, 1)] ^ kTe[2][Byte(S0, 2)] ^ kTe[3][Byte(S1, 3)] ^ GetLE32(K + 8);
    uint32_t T3 =
        kTe[0][Byte(S3, 0)] ^ kTe[1][Byte(S0, 1)] ^ kTe[2][Byte(S1, 2)] ^ kTe[3][Byte(S2, 3)] ^ GetLE32(K + 12);
    S0 = T0, S1 = T1, S2 = T2, S3 = T3;
  }
  K += 16;
  const uint32_t S[4] = {S0, S1, S2, S3};
  for (int C = 0; C < 4; ++C) {
    // The last round has no MixColumns, so it reads the plain S-box instead of the tables.
    uint32_t W = PackLE32(kBoxes.S[Byte(S[C], 0)], kBoxes.S[Byte(S[(C + 1) % 4], 1)],
                          kBoxes.S[Byte(S[(C + 2) % 4], 2)], kBoxes.S[Byte(S[(C + 3) % 4], 3)]);
    PutLE32(Block + 4 * C, W ^ GetLE32(K + 4 * C));
  }
}

// Equivalent inverse cipher: the deciphering round keys run from Rounds down to 0.
void DecryptPortable(const uint8_t* RoundKeys, int32_t Rounds, uint8_t* Block) {
  const uint8_t* K = RoundKeys + 16 * Rounds;
  uint32_t S0 = GetLE32(Block) ^ GetLE32(K), S1 = GetLE32(Block + 4) ^ GetLE32(K + 4);
  uint32_t S2 = GetLE32(Block + 8) ^ GetLE32(K + 8), S3 = GetLE32(Block + 12) ^ GetLE32(K + 12);
  for (int32_t R = Rounds - 1; R >= 1; --R) {
    K -= 16;
    // Here row k comes from column C - k, the reverse of the shift in EncryptPortable.
    uint32_t T0 = kTd[0][Byte(S0, 0)] ^ kTd[1][Byte(S3, 1)] ^ kTd[2][Byte(S2, 2)] ^ kTd[3][Byte(S1, 3)] ^ GetLE32(K);
    uint32_t T1 =
        kTd[0][Byte(S1, 0)] ^ kTd[1][Byte(S0, 1)] ^ kTd[2][Byte(S3, 2)] ^ kTd[3][Byte(S2, 3)] ^ GetLE32(K + 4);
    uint32_t T2 =
        kTd[0][Byte(S2, 0)] ^ kTd[1][Byte(S1, 1)] ^ kTd[2][Byte(S0, 2)] ^ kTd[3][Byte(S3, 3)] ^ GetLE32(K + 8);
    uint32_t T3 =
        kTd[0][Byte(S3, 0)] ^ kTd[1][Byte(S2, 1)] ^ kTd[2][Byte(S1, 2)] ^ kTd[3][Byte(S0, 3)] ^ GetLE32(K + 12);
    S0 = T0, S1 = T1, S2 = T2, S3 = T3;
  }
  K -= 16;
  const uint32_t S[4] = {S0, S1, S2, S3};
  for (int C = 0; C < 4; ++C) {
    // (C + 3) % 4 is column C - 1 without a negative index. This round leaves out InvMixColumns,
    // hence the plain inverse S-box.
    uint32_t W = PackLE32(kBoxes.Inv[Byte(S[C], 0)], kBoxes.Inv[Byte(S[(C + 3) % 4], 1)],
                          kBoxes.Inv[Byte(S[(C + 2) % 4], 2)], kBoxes.Inv[Byte(S[(C + 1) % 4], 3)]);
    PutLE32(Block + 4 * C, W ^ GetLE32(K + 4 * C));
  }
}

inline void Xor16(uint8_t* Out, const uint8_t* A, const uint8_t* B) {
  for (int I = 0; I < 16; ++I) Out[I] = A[I] ^ B[I];
}

// The remainder of mode 0: K = E(F); data ^= K; F ^= K.
void XorChainRemainder(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain, uint8_t* Tail,
                       size_t Size) {
  uint8_t K[16];
  // The register is copied because its old value is still needed for the XOR below. K depends only
  // on the register and not on the tail, so the same routine enciphers and deciphers. A 5-byte
  // tail uses five bytes of K, but the register takes in all 16.
  std::memcpy(K, Chain, 16);
  RijndaelEncryptBlock(Path, Schedule, Rounds, K);
  for (size_t I = 0; I < Size; ++I) Tail[I] ^= K[I];
  Xor16(Chain, Chain, K);
  SecureWipe(K, sizeof K);
}

}  // namespace

int32_t RijndaelRoundCount(int32_t Size) { return Size <= 16 ? 10 : Size <= 24 ? 12 : 14; }

int32_t RijndaelExpandKey(const uint8_t* Key, int32_t Size, uint8_t* Schedule) {
  if (Size < 0) Size = 0;
  if (Size > kRijndaelMaxKeySize) Size = kRijndaelMaxKeySize;
  const int32_t Rounds = RijndaelRoundCount(Size);
  // Key length in words: 10, 12 and 14 rounds give 4, 6 and 8, and Total becomes 44, 52 and 60,
  // the last filling W exactly.
  const int32_t Nk = Rounds - 6;
  const int32_t Total = 4 * (Rounds + 1);

  // Bytes past Size stay zero, so a 20-byte key runs as a 24-byte key that ends in four zero
  // bytes.
  uint8_t Work[kRijndaelMaxKeySize] = {};
  if (Size > 0) std::memcpy(Work, Key, static_cast<size_t>(Size));
  uint32_t W[60] = {};
  for (int32_t I = 0; I < Nk; ++I) W[I] = GetLE32(Work + 4 * I);

  if (Nk < 8) {
    for (int32_t I = Nk; I < Total; ++I) {
      uint32_t T = W[I - 1];
      if (I % Nk == 0) T = SubWord(RotWord(T)) ^ kRcon[I / Nk - 1];
      W[I] = W[I - Nk] ^ T;
    }
  } else {
    // The long-key expansion of this cipher: each step chains all eight
    // words, then t4..t7 again after t4 takes SubWord(t3).
    uint32_t T[8];
    std::memcpy(T, W, sizeof T);
    for (int32_t Step = 1, I = 8; I < Total; ++Step) {
      T[0] ^= SubWord(RotWord(T[7])) ^ kRcon[Step - 1];
      // Data enciphered under keys of 25 to 32 bytes depends on this exact order. Merging the two
      // passes, or starting with T[4] as the standard expansion does, gives different round keys.
      for (int K = 1; K <= 7; ++K) T[K] ^= T[K - 1];
      T[4] ^= SubWord(T[3]);
      for (int K = 5; K <= 7; ++K) T[K] ^= T[K - 1];
      // The seventh step starts at word 56 and stores only four of its eight words, because Total
      // is 60.
      for (int K = 0; K < 8 && I < Total; ++K) W[I++] = T[K];
    }
    SecureWipe(T, sizeof T);
  }

  uint8_t* Enc = Schedule;
  uint8_t* Dec = Schedule + kRijndaelHalfSchedule;
  for (int32_t I = 0; I < Total; ++I) PutLE32(Enc + 4 * I, W[I]);
  std::memcpy(Dec, Enc, kRijndaelHalfSchedule);
  // Only the round keys between the first and the last are transformed, words 4 to 39 for 10
  // rounds. The outer two are XORed in where no InvMixColumns takes place, so they stay as copied.
  for (int32_t I = 4; I < 4 * Rounds; ++I) PutLE32(Dec + 4 * I, InvMixColumn(W[I]));

  SecureWipe(Work, sizeof Work);
  SecureWipe(W, sizeof W);
  return Rounds;
}

bool RijndaelAesNiAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  // The CPU is asked on the first call and the answer is kept for later ones.
  static const bool Available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return Available;
#else
  return false;
#endif
}

TRijndaelPath RijndaelDefaultPath() {
  return RijndaelAesNiAvailable() ? TRijndaelPath::AesNi : TRijndaelPath::Portable;
}

void RijndaelEncryptBlock(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  if (Path == TRijndaelPath::AesNi)
    RijndaelEncryptBlockNI(Schedule, Rounds, Block);
  else
    EncryptPortable(Schedule, Rounds, Block);
}

void RijndaelDecryptBlock(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Block) {
  // The AES-NI function takes the whole schedule and steps to the deciphering half itself, while
  // DecryptPortable must be handed that half.
  if (Path == TRijndaelPath::AesNi)
    RijndaelDecryptBlockNI(Schedule, Rounds, Block);
  else
    DecryptPortable(Schedule + kRijndaelHalfSchedule, Rounds, Block);
}

void RijndaelXorChainEncrypt(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain,
                             uint8_t* Buffer, size_t Size) {
  size_t Blocks = Size / 16;
  if (Path == TRijndaelPath::AesNi) {
    RijndaelXorChainEncryptNI(Schedule, Rounds, Chain, Buffer, Blocks);
  } else {
    for (size_t B = 0; B < Blocks; ++B) {
      uint8_t* P = Buffer + 16 * B;
      Xor16(P, P, Chain);
      EncryptPortable(Schedule, Rounds, P);
      // The register becomes its old value XOR the ciphertext, not the ciphertext alone as in
      // plain CBC.
      Xor16(Chain, Chain, P);
    }
  }
  // Runs after the whole blocks, with the register they left behind. A Size of 40 means two
  // chained blocks and an 8-byte tail; below 16 there is only the tail.
  if (Size % 16) XorChainRemainder(Path, Schedule, Rounds, Chain, Buffer + 16 * Blocks, Size % 16);
}

void RijndaelXorChainDecrypt(TRijndaelPath Path, const uint8_t* Schedule, int32_t Rounds, uint8_t* Chain,
                             uint8_t* Buffer, size_t Size) {
  size_t Blocks = Size / 16;
  if (Path == TRijndaelPath::AesNi) {
    RijndaelXorChainDecryptNI(Schedule, Rounds, Chain, Buffer, Blocks);
  } else {
    for (size_t B = 0; B < Blocks; ++B) {
      uint8_t* P = Buffer + 16 * B;
      uint8_t C[16];
      // Deciphering overwrites the block in place, but the register still needs the ciphertext
      // afterwards.
      std::memcpy(C, P, 16);
      DecryptPortable(Schedule + kRijndaelHalfSchedule, Rounds, P);
      Xor16(P, P, Chain);
      Xor16(Chain, Chain, C);
    }
  }
  // The tail was XORed with an enciphered register, so undoing it calls for the enciphering
  // direction here as well.
  if (Size % 16) XorChainRemainder(Path, Schedule, Rounds, Chain, Buffer + 16 * Blocks, Size % 16);
}

}  // namespace sfs
