/*
 * Checks in-place page enciphering by key text, on the default and the portable path, against
 * pinned bytes and against a cipher object built anew for each call. The later tests look at the
 * cache of key setups: TPageKeyHold objects decide by their lifetime which keys remain cached, and
 * clearing the cache spares the held ones. The last test runs several threads over shared keys,
 * with a clear in the middle, and compares every result with one computed beforehand.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/Checksum.h"
#include "crypto/PageCipher.h"
#include "crypto/PageCipherInternal.h"
#include "crypto/Rijndael.h"

namespace sfs {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ToHex;

constexpr int32_t kPageDataSize = 4064;

// A page key text as the password record yields it: 32 key bytes and a zero.
std::string PageKeyText(uint8_t First = 1) {
  std::string S;
  // The default gives the bytes 1 to 32. Different values of First give different keys, which the
  // cache tests rely on.
  for (int I = 0; I < 32; ++I) S += static_cast<char>(First + I);
  return S + std::string(1, '\0');
}

Bytes PageData() {
  Bytes B(kPageDataSize);
  // I * 7 alone would repeat every 256 bytes; adding I / 256 shifts each row. Byte 0 is 0, but
  // byte 256 is 1792 + 1 = 1793, which is 1 after the cast.
  for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 7 + I / 256);
  return B;
}

// The reference result: a new cipher object each time, so no cached key setup can influence it.
// Data is taken by value and the caller's copy stays as it was.
Bytes FreshCipher(const std::string& KeyText, Bytes Data, bool Encipher) {
  TCipher_Rijndael C(KeyText);
  if (Encipher)
    C.EncryptBuffer(Data.data(), Data.data(), static_cast<int32_t>(Data.size()));
  else
    C.DecryptBuffer(Data.data(), Data.data(), static_cast<int32_t>(Data.size()));
  return Data;
}

// Stored pages must never change: these bytes were taken once from the
// portable path after the cipher and hash known answers passed.
TEST(PageCipher, PinnedPageBytes) {
  Bytes Page = PageData();
  ASSERT_TRUE(EncipherWithKeyTextPortable(PageKeyText(), Page.data(), kPageDataSize));
  EXPECT_EQ(ToHex(Page.data(), 32), "2601630c43ec8799657265cf14f1e2f7dd650a1b1abd699422085ed349eef81c");
  EXPECT_EQ(ToHex(Page.data() + kPageDataSize - 32, 32),
            "25831037124e2344394eea7836da815aa01735db67ff0df7931aaa0f82ef972e");
  // The checksum covers the whole page, including the middle that the two 32-byte samples leave
  // out.
  EXPECT_EQ(UpdateCrc32(0xFFFFFFFFu, Page.data(), kPageDataSize) ^ 0xFFFFFFFFu, 3565319793u);

  Bytes Default = PageData();
  ASSERT_TRUE(EncipherWithKeyText(PageKeyText(), Default.data(), kPageDataSize));
  // The default path must produce the same stored bytes as the portable one, or pages written on
  // one machine could not be read on another.
  EXPECT_EQ(Default, Page);
  ASSERT_TRUE(DecipherWithKeyText(PageKeyText(), Default.data(), kPageDataSize));
  EXPECT_EQ(Default, PageData());
}

TEST(PageCipher, MatchesAFreshCipherOnEveryPath) {
  for (const std::string& Key : {PageKeyText(), std::string("x"), std::string(70, 'k')}) {
    // The sizes lie around the 16-byte cipher block: 15 and 17 miss it by one, and 133 is eight
    // blocks and 5 bytes, so the partial tail is covered too.
    for (int32_t Size : {kPageDataSize, 1, 15, 16, 17, 128, 133, 4096}) {
      SCOPED_TRACE(::testing::Message() << "key " << Key.size() << " size " << Size);
      Bytes Plain = test::Pattern(static_cast<size_t>(Size), static_cast<uint32_t>(Size));
      Bytes Expected = FreshCipher(Key, Plain, true);

      Bytes Default = Plain, Portable = Plain;
      ASSERT_TRUE(EncipherWithKeyText(Key, Default.data(), Size));
      ASSERT_TRUE(EncipherWithKeyTextPortable(Key, Portable.data(), Size));
      EXPECT_EQ(Default, Expected);
      EXPECT_EQ(Portable, Expected);

      EXPECT_EQ(FreshCipher(Key, Expected, false), Plain);
      ASSERT_TRUE(DecipherWithKeyText(Key, Default.data(), Size));
      ASSERT_TRUE(DecipherWithKeyTextPortable(Key, Portable.data(), Size));
      EXPECT_EQ(Default, Plain);
      EXPECT_EQ(Portable, Plain);
    }
  }
}

TEST(PageCipher, FailuresReturnFalseAndTouchNothing) {
  Bytes Data = test::Pattern(64), Work = Data;
  EXPECT_FALSE(EncipherWithKeyText("", Work.data(), 64));
  EXPECT_FALSE(DecipherWithKeyText("", Work.data(), 64));
  EXPECT_EQ(Work, Data);
  // A null buffer is an error only when there are bytes to process. With a size of 0 or below the
  // call succeeds without doing anything, even on null.
  EXPECT_FALSE(EncipherWithKeyText("key", nullptr, 64));
  EXPECT_TRUE(EncipherWithKeyText("key", Work.data(), 0));
  EXPECT_TRUE(DecipherWithKeyText("key", nullptr, -3));
  EXPECT_EQ(Work, Data);
}

// A key setup stays cached while something holds it, and only then.
TEST(PageCipher, HoldsDecideWhatStaysCached) {
  const std::string A = PageKeyText(100), B = PageKeyText(150);
  Bytes Work = PageData();
  ASSERT_TRUE(EncipherWithKeyText(A, Work.data(), kPageDataSize));
  EXPECT_FALSE(PageKeyCached(A)) << "used without a hold";
  {
    // Holds are counted per key text: A goes from one to two and back to one as the inner scope
    // ends, while B drops to none and leaves the cache.
    TPageKeyHold First(A);
    {
      TPageKeyHold Second(A);
      TPageKeyHold Other(B);
      EXPECT_TRUE(PageKeyCached(A));
      EXPECT_TRUE(PageKeyCached(B));
    }
    EXPECT_TRUE(PageKeyCached(A)) << "one hold is left";
    EXPECT_FALSE(PageKeyCached(B));
    ClearPageCipherCache();  // as a closing page file manager does
    EXPECT_TRUE(PageKeyCached(A));
    // The held setup must still work after the clear, not merely be listed as cached.
    ASSERT_TRUE(DecipherWithKeyText(A, Work.data(), kPageDataSize));
    EXPECT_EQ(Work, PageData());
  }
  EXPECT_FALSE(PageKeyCached(A));
  EXPECT_EQ(PageCipherCacheSize(), 0u);
  // An empty key text adds no entry, so there is nothing to release later.
  TPageKeyHold Empty("");
  EXPECT_EQ(PageCipherCacheSize(), 0u);
}

TEST(PageCipher, ManyKeysAndThreads) {
  // More keys than the cache holds, used from several threads at once.
  constexpr int kKeys = 9;
  std::vector<std::string> Keys;
  std::vector<Bytes> Expected;
  Bytes Plain = PageData();
  for (int K = 0; K < kKeys; ++K) {
    Keys.push_back(PageKeyText(static_cast<uint8_t>(10 * K)));
    // Computed before any thread starts; the threads only read Keys, Expected and Plain, so these
    // need no lock.
    Expected.push_back(FreshCipher(Keys.back(), Plain, true));
  }
  std::vector<int> Errors(4, 0);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 60; ++I) {
        // The stride differs by thread: thread 0 takes keys 0, 1, 2 and so on, thread 2 only 0, 3
        // and 6. They use the same keys at different moments.
        int K = (I * (T + 1)) % kKeys;
        Bytes Work = Plain;
        // Each thread counts in its own element, and the results are checked once, after the join.
        if (!EncipherWithKeyText(Keys[K], Work.data(), kPageDataSize) || Work != Expected[K]) ++Errors[T];
        if (!DecipherWithKeyText(Keys[K], Work.data(), kPageDataSize) || Work != Plain) ++Errors[T];
        // One clear while the other threads may be in the middle of a page; their results must not
        // suffer.
        if (I == 30 && T == 0) ClearPageCipherCache();
      }
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Errors, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace sfs
