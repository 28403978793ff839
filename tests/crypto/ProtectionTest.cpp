/*
 * Checks the base class that carries data through a protection object, using a small XOR class
 * whose log shows the order of calls. A buffer, stream, file or string goes through StartAction,
 * one or more ApplyChunk calls and FinishAction, and the finish must come even when a chunk
 * throws. The chaining tests cover counted references, deletion of a linked object and refusal of
 * cycles. Since XOR undoes itself, a second pass restores the input and expected bytes are easy to
 * derive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/Protection.h"
#include "crypto/Rijndael.h"
#include "crypto/StringFormat.h"
#include "support/ErrorText.h"

namespace sfs {
namespace {

// XORs every byte with a constant and records the calls it sees.
class TXorProtection : public TProtection {
 public:
  explicit TXorProtection(uint8_t Mask = 0x5A, TProtection* Chained = nullptr, bool* Destroyed = nullptr)
      : TProtection(Chained), FMask(Mask), FDestroyed(Destroyed) {}
  ~TXorProtection() override {
    // The flag belongs to the test and must outlive the object; null means nobody is watching.
    if (FDestroyed) *FDestroyed = true;
  }
  void StartAction(TCodeAction A) override {
    // Actions are logged by number, which the expected logs rely on: caEncrypt shows as 0 and
    // caMix as 2.
    Log += "S" + std::to_string(A);
    TProtection::StartAction(A);
  }
  void FinishAction(TCodeAction A) override {
    Log += "F" + std::to_string(A);
    TProtection::FinishAction(A);
  }
  void ApplyChunk(void* Buffer, int32_t Size, TCodeAction A) override {
    // Logged before the possible throw, so the failing chunk appears in the log too.
    Log += "C" + std::to_string(Size);
    // FailAfter is the number of chunks let through before one throws. With 1, the first chunk
    // lowers it to 0 and the second throws, leaving -1, which means no further failures.
    if (FailAfter >= 0 && FailAfter-- == 0) throw std::runtime_error("chunk failed");
    // The base call comes first and lets a chained object work on the same bytes; this object's
    // XOR is applied on top.
    TProtection::ApplyChunk(Buffer, Size, A);
    for (int32_t I = 0; I < Size; ++I) static_cast<uint8_t*>(Buffer)[I] ^= FMask;
  }
  std::string Log;
  int FailAfter = -1;

 private:
  uint8_t FMask;
  bool* FDestroyed;
};

std::vector<uint8_t> Xored(std::vector<uint8_t> B, uint8_t Mask) {
  for (auto& X : B) X ^= Mask;
  return B;
}

TEST(Protection, CountedReferencesFreeTheChainedObject) {
  bool InnerGone = false;
  auto* Inner = new TXorProtection(1, nullptr, &InnerGone);
  {
    TXorProtection Outer(2, Inner);
    EXPECT_EQ(Inner->RefCount(), 1);
    EXPECT_EQ(Outer.Chained(), Inner);
    // Destroyed before Outer, as locals go in reverse order, so Outer's reference is the last one
    // and its end frees Inner.
    TProtectionRef<TProtection> Extra(Inner);
    EXPECT_EQ(Inner->RefCount(), 2);
  }
  EXPECT_TRUE(InnerGone);  // the last counted reference went with Outer
}

TEST(Protection, ChainedReadsNoneOnceTheObjectIsFreedDirectly) {
  auto* Inner = new TXorProtection();
  TXorProtection Outer(2, Inner);
  delete Inner;  // its owner frees it, references or not
  EXPECT_EQ(Outer.Chained(), nullptr);
  uint8_t B[4] = {};
  Outer.ApplyBuffer(B, 4, caEncrypt);  // must not reach the dead object
  // Only Outer's mask of 2 was applied. Had Inner still taken part, 0x5A ^ 2 = 0x58 would stand
  // here.
  EXPECT_EQ(B[0], 2);
}

TEST(Protection, CircularChainIsRefused) {
  TProtectionRef<TXorProtection> A(new TXorProtection()), B(new TXorProtection()), C(new TXorProtection());
  A->SetChained(B.Get());
  B->SetChained(C.Get());
  // Returns the message of the expected exception, so that the wording is compared as well as the
  // type.
  auto ErrorOf = [](TProtection& Target, TProtection* Value) {
    return ErrorText<EProtection>([&] { Target.SetChained(Value); });
  };
  const std::string Circular = "Circular Protection detected, Protection Object is invalid.";
  EXPECT_EQ(ErrorOf(*C, A.Get()), Circular);  // A -> B -> C -> A
  // A refused link leaves the old state: C still has none, and A below keeps B.
  EXPECT_EQ(C->Chained(), nullptr);
  EXPECT_EQ(ErrorOf(*A, A.Get()), Circular);
  EXPECT_EQ(A->Chained(), B.Get());
  // A value already stored changes nothing (and takes no second count).
  int32_t Before = C->RefCount();
  B->SetChained(C.Get());
  EXPECT_EQ(C->RefCount(), Before);
  B->SetChained(nullptr);
  EXPECT_EQ(C->RefCount(), Before - 1);
}

TEST(Protection, ApplyBufferFinishesAlsoOnFailure) {
  TXorProtection P;
  uint8_t B[3] = {1, 2, 3};
  EXPECT_EQ(P.ApplyBuffer(B, 3, caMix), 3);
  EXPECT_EQ(P.Log, "S2C3F2");
  P.Log.clear();
  // 0 makes the very first chunk throw.
  P.FailAfter = 0;
  EXPECT_THROW(P.ApplyBuffer(B, 3, caEncrypt), std::runtime_error);
  EXPECT_EQ(P.Log, "S0C3F0");
}

TEST(Protection, ApplyStreamInChunksWithProgress) {
  std::vector<std::pair<int64_t, int64_t>> Progress;
  // The handler is global and captures a local by reference, so it has to be removed before the
  // test returns.
  SetProgressHandler([&](TProtection*, int64_t Current, int64_t Maximum) { Progress.emplace_back(Current, Maximum); });
  auto Plain = test::Pattern(10000);
  TMemoryStream Source(Plain), Dest;
  Source.SetPosition(123);  // Size < 0: the whole source from its start
  TXorProtection P;
  P.ApplyStream(&Source, &Dest, caEncrypt, -1);
  SetProgressHandler(nullptr);
  EXPECT_EQ(Dest.Bytes(), Xored(Plain, 0x5A));
  EXPECT_EQ(Source.Bytes(), Plain);
  // 10000 bytes are 4096 + 4096 + 1808, all inside one pair of start and finish.
  EXPECT_EQ(P.Log, "S0C4096C4096C1808F0");
  // One report before the first chunk, one after each chunk, and a closing pair of zeros that
  // marks the end.
  std::vector<std::pair<int64_t, int64_t>> Expected{{0, 10000}, {4096, 10000}, {8192, 10000}, {10000, 10000}, {0, 0}};
  EXPECT_EQ(Progress, Expected);
}

TEST(Protection, ApplyStreamPositionsAndSameStream) {
  auto Plain = test::Pattern(20);
  TXorProtection P;
  // Given Size: both streams from their current positions.
  TMemoryStream Source(Plain), Dest(std::vector<uint8_t>(20, 0));
  Source.SetPosition(3);
  Dest.SetPosition(7);
  P.ApplyStream(&Source, &Dest, caEncrypt, 5);
  // Source byte 3 lands at destination byte 7, hence the offset of 4. Five bytes fill 7 to 11, and
  // those around them stay zero.
  for (int I = 0; I < 20; ++I) EXPECT_EQ(Dest.Bytes()[I], I >= 7 && I < 12 ? Plain[I - 4] ^ 0x5A : 0) << I;

  // One stream as both source and destination, in place.
  TMemoryStream Both(Plain);
  // A null destination means the source itself, so each chunk has to be written back to where it
  // was read.
  P.ApplyStream(&Both, nullptr, caEncrypt);
  EXPECT_EQ(Both.Bytes(), Xored(Plain, 0x5A));

  // caAccumulate reads but never writes; a short source ends the run.
  TMemoryStream Short(Plain), Untouched(std::vector<uint8_t>(4, 9));
  // 1000 bytes are asked for and 20 are there; running out is not an error.
  P.ApplyStream(&Short, &Untouched, caAccumulate, 1000);
  EXPECT_EQ(Untouched.Bytes(), std::vector<uint8_t>(4, 9));

  // A failing chunk still finishes the action; what was written stays.
  TXorProtection Failing;
  Failing.FailAfter = 1;
  // 9000 bytes would take three chunks. The first is written, the second throws before its output
  // is stored, and the third is not tried.
  auto Big = test::Pattern(9000);
  TMemoryStream BigSource(Big), BigDest;
  EXPECT_THROW(Failing.ApplyStream(&BigSource, &BigDest, caEncrypt), std::runtime_error);
  EXPECT_EQ(Failing.Log, "S0C4096C4096F0");
  EXPECT_EQ(BigDest.GetSize(), 4096);
}

class TProtectionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs at the same time from sharing a directory.
    FDir = std::filesystem::temp_directory_path() /
           ("sfs-crypto-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string PathOf(const char* Name) { return (FDir / Name).string(); }
  void Write(const std::string& Path, const std::vector<uint8_t>& B) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // code under test opens it.
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(B.data()), std::streamsize(B.size()));
  }
  std::vector<uint8_t> Read(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
  }
  std::filesystem::path FDir;
};

TEST_F(TProtectionFileTest, ApplyFileToOtherFileOrInPlace) {
  auto Plain = test::Pattern(5000);
  std::string Src = PathOf("src.bin"), Dst = PathOf("dst.bin");
  Write(Src, Plain);
  Write(Dst, test::Pattern(9000, 2));  // longer: must be cut to the result
  TXorProtection P;
  P.ApplyFile(Src, Dst, caEncrypt);
  EXPECT_EQ(Read(Dst), Xored(Plain, 0x5A));
  EXPECT_EQ(Read(Src), Plain);

  // Same name (any case) or a blank destination: in place.
  P.ApplyFile(Src, "  ", caEncrypt);
  EXPECT_EQ(Read(Src), Xored(Plain, 0x5A));
  // The second pass with the same mask brings the plain bytes back.
  P.ApplyFile(Src, Src, caEncrypt);
  EXPECT_EQ(Read(Src), Plain);

  // caAccumulate only reads, and creates no destination.
  P.ApplyFile(Src, PathOf("never.bin"), caAccumulate);
  EXPECT_EQ(Read(Src), Plain);
  EXPECT_FALSE(std::filesystem::exists(PathOf("never.bin")));

  EXPECT_THROW(P.ApplyFile(PathOf("missing.bin"), Dst, caEncrypt), Exception);
}

TEST(Protection, ApplyStringFormats) {
  TXorProtection P(0x01);
  EXPECT_EQ(P.ApplyString("", caEncrypt, kFormatHex), "");
  // 'A', 'B' and 'C' are 41, 42 and 43 in hex; XOR with 1 gives 40, 43 and 42. Enciphering formats
  // its result as text, and deciphering parses the text first.
  EXPECT_EQ(P.ApplyString("ABC", caEncrypt, kFormatHex), "404342");
  EXPECT_EQ(P.ApplyString("404342", caDecrypt, kFormatHex), "ABC");

  // A cipher's string round trip through the default format (Base64).
  TCipher_Rijndael C("string key");
  std::string Text = C.ApplyString("some plain words", caEncrypt);
  EXPECT_EQ(FindStringFormat(-1)->IsValidInput(Text.data(), static_cast<int32_t>(Text.size()), true), true);
  EXPECT_EQ(C.ApplyString(Text, caDecrypt), "some plain words");
}

TEST(Protection, ByteAndSeedRoutines) {
  uint8_t A[3] = {1, 2, 3}, B[3] = {1, 5, 0}, Out[3];
  XorBlocks(A, B, 3, Out);
  // 2 ^ 5 = 7.
  EXPECT_EQ(Out[1], 7);
  // The result is the difference at the first unequal byte, here -3; the third pair is not looked
  // at.
  EXPECT_EQ(CompareBytes(A, B, 3), 2 - 5);
  EXPECT_EQ(CompareBytes(A, A, 3), 0);

  // By hand: h1 = 0 * 0x08088405 + 1 = 1; h2 = 1 * 0x08088405 + 1 = 0x08088406.
  uint8_t Z[2] = {0, 0};
  EXPECT_EQ(MixSeed(0, Z, 2), 0x08088406u);
  EXPECT_EQ(Z[0], 0x00);
  // The two bytes equal the top bytes of h1 and h2: 0x00000001 gives 0x00 and 0x08088406 gives
  // 0x08.
  EXPECT_EQ(Z[1], 0x08);
  // Without a buffer the seed comes back unchanged, whatever the size says.
  EXPECT_EQ(MixSeed(77, nullptr, 5), 77u);

  // Same seed over zeros gives the same bytes; earlier content changes them.
  std::vector<uint8_t> X(16, 0), Y(16, 0), W(16, 1);
  MixSeed(1234, X.data(), 16);
  MixSeed(1234, Y.data(), 16);
  MixSeed(1234, W.data(), 16);
  EXPECT_EQ(X, Y);
  EXPECT_NE(X, W);
}

}  // namespace
}  // namespace sfs
