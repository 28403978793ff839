/*
 * Checks the MD4 and RIPEMD-256 classes against fixed digests, then their life cycle of Start, any
 * number of Update calls, Finish and Digest. DigestHex is the one-call route, while the other
 * tests drive objects by hand to reach block edges, repeated Finish calls and destruction. The
 * last tests cover the inherited buffer actions and the keyed starting values. The row for "abc"
 * in kVectors is reused by index as the expected value, so the order of the table matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CryptoTestUtil.h"
#include "crypto/Hash.h"
#include "crypto/StringFormat.h"

namespace sfs {
namespace {

using test::ToHex;

// One-call digest as lower-case hex without a MAC, which is the spelling the table uses.
std::string DigestHex(const THashClass& Class, const std::string& Text) {
  return THash::DigestText(Class, Text, nullptr, kFormatHexL);
}

struct TVector {
  std::string Input;
  const char* MD4;
  const char* RipeMD256;
};

// Must stay above kVectors, whose last row copies it: within one file, globals are initialized in
// the order they are written.
const std::string kMillionA(1000000, 'a');

const TVector kVectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"message digest", "d9130a8164549fe818874806e1c7014b",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
     "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
    {kMillionA, "bbce80cc6bb65e5c6745e30d4eeca9a4",
     "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
};

TEST(Hash, PublishedDigests) {
  for (const auto& V : kVectors) {
    // Cut to 20 characters so that a failure in the last row does not print a million letters.
    SCOPED_TRACE(V.Input.substr(0, 20));
    EXPECT_EQ(DigestHex(THash_MD4::Class, V.Input), V.MD4);
    EXPECT_EQ(DigestHex(THash_RipeMD256::Class, V.Input), V.RipeMD256);
  }
}

TEST(Hash, SplitUpdatesGiveTheSameDigest) {
  const std::string Text = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps over...";
  THash_RipeMD256 Whole;
  Whole.Start();
  Whole.Update(Text.data(), static_cast<int32_t>(Text.size()));
  Whole.Finish();
  const std::string Expected = ToHex(Whole.Digest(), 32);
  // Both ends are included, so either part may be empty. The text has 85 characters, so the cuts
  // fall on both sides of the 64-byte block edge and exercise the carried partial block.
  for (size_t Cut = 0; Cut <= Text.size(); ++Cut) {
    THash_RipeMD256 H;
    H.Start();
    H.Update(Text.data(), static_cast<int32_t>(Cut));
    H.Update(Text.data() + Cut, static_cast<int32_t>(Text.size() - Cut));
    H.Update(Text.data(), 0);  // size 0: nothing
    H.Finish();
    ASSERT_EQ(ToHex(H.Digest(), 32), Expected) << "cut at " << Cut;
  }
}

// Tracks how many blocks the padding adds: 55 bytes fit one block, 56 need two.
class TCountingHash : public THash_MD4 {
 public:
  int Compressions = 0;

 protected:
  // Counts, then passes the block on, so the digest work itself stays the same.
  void Compress(const uint8_t* Block) override {
    ++Compressions;
    THash_MD4::Compress(Block);
  }
};

TEST(Hash, PaddingBoundary) {
  // Padding needs one marker byte and eight length bytes. 55 + 9 = 64 fills one block exactly and
  // 119 + 9 = 128 fills two, while 120 + 9 = 129 spills into a third.
  for (auto [Size, Blocks] : {std::pair{55, 1}, {56, 2}, {63, 2}, {64, 2}, {119, 2}, {120, 3}}) {
    TCountingHash H;
    H.Start();
    std::string Data(static_cast<size_t>(Size), 'x');
    H.Update(Data.data(), Size);
    H.Finish();
    EXPECT_EQ(H.Compressions, Blocks) << Size;
  }
}

TEST(Hash, FinishTwiceContinuesAndStartResets) {
  THash_RipeMD256 H;
  H.Start();
  H.Update("abc", 3);
  H.Finish();
  const std::string First = ToHex(H.Digest(), 32);
  EXPECT_EQ(First, kVectors[2].RipeMD256);
  // No Start in between, so this call pads and compresses on top of the finished state instead of
  // repeating the first result.
  H.Finish();
  EXPECT_NE(ToHex(H.Digest(), 32), First);
  H.Start();
  H.Update("abc", 3);
  H.Finish();
  EXPECT_EQ(ToHex(H.Digest(), 32), First);
}

TEST(Hash, DestroyZeroesTheDigest) {
  // Placement in a local buffer separates the destructor from the release of the memory, which
  // stays in scope for the check below.
  alignas(THash_RipeMD256) unsigned char Storage[sizeof(THash_RipeMD256)];
  auto* H = new (Storage) THash_RipeMD256();
  H->Start();
  H->Update("abc", 3);
  H->Finish();
  uint8_t* Digest = H->Digest();
  H->~THash_RipeMD256();
  // Reading the dead object's bytes is the point: nothing of the digest may remain.
  EXPECT_EQ(ToHex(Digest, 32), std::string(64, '0'));
}

TEST(Hash, KnownAnswerBlocksAreTheDigestsOfAbc) {
  THash_MD4 M;
  THash_RipeMD256 R;
  EXPECT_EQ(ToHex(M.KnownAnswer(), 16), kVectors[2].MD4);
  // The known answer block is 32 bytes for both classes; MD4 fills only the first 16 and leaves
  // the rest zero.
  EXPECT_EQ(ToHex(M.KnownAnswer() + 16, 16), std::string(32, '0'));
  EXPECT_EQ(ToHex(R.KnownAnswer(), 32), kVectors[2].RipeMD256);
  EXPECT_EQ(M.DigestSize(), 16);
  EXPECT_EQ(R.DigestSize(), 32);
  EXPECT_EQ(R.ClassName(), "THash_RipeMD256");
}

TEST(Hash, ActionsAccumulateMixAndXor) {
  // caAccumulate absorbs the data: the digest is that of the data.
  std::string Data = "abc";
  THash_RipeMD256 H;
  // ApplyBuffer is a complete run: the digest can be read at once, without a Start or Finish call
  // here.
  H.ApplyBuffer(Data.data(), 3, caAccumulate);
  EXPECT_EQ(ToHex(H.Digest(), 32), kVectors[2].RipeMD256);
  EXPECT_EQ(Data, "abc");

  // caMix replaces each 32-byte piece by the running digest: the first piece
  // is the plain digest of its own bytes.
  std::string Mixed(40, 'z');
  THash_RipeMD256 M;
  // 40 bytes make one full piece of 32 and a rest of 8; only the full piece is compared.
  M.ApplyBuffer(Mixed.data(), 40, caMix);
  EXPECT_EQ(ToHex(Mixed.data(), 32), DigestHex(THash_RipeMD256::Class, std::string(32, 'z')));

  // caEncrypt and caDecrypt apply the same digest stream, so the one undoes the other.
  std::string Plain = "attack at dawn, attack at dawn, attack at dawn!";
  std::string Work = Plain;
  THash_MD4 E;
  // The text has 47 characters, so with MD4's 16-byte digest the last piece is a partial one of 15
  // bytes.
  E.ApplyBuffer(Work.data(), static_cast<int32_t>(Work.size()), caEncrypt);
  EXPECT_NE(Work, Plain);
  E.ApplyBuffer(Work.data(), static_cast<int32_t>(Work.size()), caDecrypt);
  EXPECT_EQ(Work, Plain);
}

TEST(Hash, MacKeysTheStartingValues) {
  const std::string Text = "message";
  auto Plain = DigestHex(THash_RipeMD256::Class, Text);

  TProtectionRef<TMAC> Mac(new TMAC("secret"));
  auto Keyed = THash::DigestText(THash_RipeMD256::Class, Text, Mac.Get(), kFormatHexL);
  EXPECT_NE(Keyed, Plain);
  // The same MAC object serves a second digest with an equal result, so using it does not change
  // it.
  EXPECT_EQ(THash::DigestText(THash_RipeMD256::Class, Text, Mac.Get(), kFormatHexL), Keyed);

  // The starting values are XORed with the digest of the key text.
  THash_RipeMD256 Unkeyed;
  // Before any Update the digest buffer still holds the starting values, which makes them readable
  // here.
  Unkeyed.Start();
  std::string StartValues(reinterpret_cast<char*>(Unkeyed.Digest()), 32);
  THash_RipeMD256 H(Mac.Get());
  H.Start();
  std::string KeyDigest = FormatToBinary(DigestHex(THash_RipeMD256::Class, "secret"), kFormatHex);
  // Both operands are char and are promoted to int for the XOR; the cast brings the result back to
  // one byte, comparable with Digest.
  for (int I = 0; I < 32; ++I) EXPECT_EQ(H.Digest()[I], static_cast<uint8_t>(StartValues[I] ^ KeyDigest[I]));

  // An empty key text leaves the hash as it is.
  TProtectionRef<TMAC> Empty(new TMAC(""));
  EXPECT_EQ(THash::DigestText(THash_RipeMD256::Class, Text, Empty.Get(), kFormatHexL), Plain);
}

}  // namespace
}  // namespace sfs
