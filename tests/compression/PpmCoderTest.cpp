#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "compression/PpmCoder.h"
#include "compression/PpmModel.h"
#include "support/Oracles.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;

struct TSetting {
  int32_t MemoryMB;
  int32_t Order;
  uint32_t HeaderWord;
  int32_t BlockSize;
};
// Methods 3, 4 and 6.
constexpr TSetting kMethods[] = {{25, 5, 0x6184, 0x100000}, {50, 13, 0x631C, 0x180000}, {10, 3, 0x6092, 0x80000}};

using TRandom = std::mt19937;

TBytes MakeText(size_t Size, uint32_t Seed) {
  static const char* const Words[] = {"the",     "archive", "page",  "of",     "container", "file",  "and",
                                      "header",  "free",    "space", "map",    "directory", "to",    "record",
                                      "block",   "stream",  "is",    "a",      "compressed", "with", "model",
                                      "context", "symbol",  "order", "memory", "Quillmoor", "in",    "patch"};
  TRandom R(Seed);
  TBytes B;
  while (B.size() < Size) {
    const char* W = Words[R() % std::size(Words)];
    B.insert(B.end(), W, W + std::strlen(W));
    const uint32_t K = R() % 16;
    B.push_back(K == 0 ? '\n' : K == 1 ? ',' : K == 2 ? '.' : ' ');
  }
  B.resize(Size);
  return B;
}

// Records of little-endian counters, small values and padding, as tables in binaries look.
TBytes MakeBinary(size_t Size, uint32_t Seed) {
  TRandom R(Seed);
  TBytes B;
  for (uint32_t I = 0; B.size() < Size; ++I) {
    const uint32_t V = I * 24 + 0x401000;
    for (int K = 0; K < 4; ++K) B.push_back(static_cast<uint8_t>(V >> (8 * K)));
    B.push_back(static_cast<uint8_t>(R() % 7));
    B.push_back(0);
    B.push_back(static_cast<uint8_t>(R()));
    B.push_back(0xFF);
  }
  B.resize(Size);
  return B;
}

TBytes MakeRuns(size_t Size, uint32_t Seed) {
  TRandom R(Seed);
  TBytes B;
  while (B.size() < Size) B.insert(B.end(), 1 + R() % 300, static_cast<uint8_t>(R()));
  B.resize(Size);
  return B;
}

TBytes MakeRandom(size_t Size, uint32_t Seed, uint32_t Alphabet = 256) {
  TRandom R(Seed);
  TBytes B(Size);
  for (auto& X : B) X = static_cast<uint8_t>(R() % Alphabet);
  return B;
}

// After "x" every byte value follows, in shuffled rounds, and one of four
// letters comes before it: the order-1 context "x" holds all 256 symbols after
// the first round, while the longer contexts ending in "x" fill up more slowly.
TBytes MakeFullContexts(int Rounds, uint32_t Seed) {
  TRandom R(Seed);
  TBytes B;
  for (int Round = 0; Round < Rounds; ++Round) {
    TBytes Values(256);
    for (int I = 0; I < 256; ++I) Values[I] = static_cast<uint8_t>(I);
    for (int I = 255; I > 0; --I) std::swap(Values[I], Values[R() % (I + 1)]);
    for (uint8_t V : Values) {
      B.push_back(static_cast<uint8_t>('a' + R() % 4));
      B.push_back('x');
      B.push_back(V);
    }
  }
  return B;
}

int32_t Capacity(size_t Size) { return static_cast<int32_t>(Size + Size / 20 + 50); }

TBytes Compress(const TBytes& In, int32_t MemoryMB, int32_t Order, TPpmTrace* Trace = nullptr) {
  TBytes Out(Capacity(In.size()));
  const int32_t N =
      PpmCompressTraced(In.data(), static_cast<int32_t>(In.size()), Out.data(), static_cast<int32_t>(Out.size()),
                        MemoryMB, Order, Trace);
  Out.resize(N);
  return Out;
}

TBytes Decompress(const TBytes& Stream, size_t Expected, TPpmTrace* Trace = nullptr) {
  TBytes Out(Expected);
  const int32_t N = PpmDecompressTraced(Stream.data(), static_cast<int32_t>(Stream.size()), Out.data(),
                                        static_cast<int32_t>(Out.size()), Trace);
  Out.resize(N);
  return Out;
}

void ExpectRoundTrip(const TBytes& In, int32_t MemoryMB, int32_t Order) {
  SCOPED_TRACE(::testing::Message() << "order " << Order << ", " << MemoryMB << " MiB, " << In.size() << " bytes");
  const TBytes Stream = Compress(In, MemoryMB, Order);
  ASSERT_GT(Stream.size(), 0u);
  EXPECT_EQ(Decompress(Stream, In.size()), In);
}

uint32_t HeaderOf(const TBytes& Stream) {
  return Le32(Stream.data());
}

TEST(PpmStream, HeaderWordOfEachMethod) {
  for (const auto& M : kMethods) {
    const TBytes Stream = Compress(MakeText(100, 1), M.MemoryMB, M.Order);
    ASSERT_GE(Stream.size(), 8u);
    EXPECT_EQ(HeaderOf(Stream), M.HeaderWord);
    EXPECT_EQ(PpmHeaderWord(M.Order, M.MemoryMB), M.HeaderWord);
  }
  EXPECT_EQ(PpmHeaderWord(16, 256), 0x6FFFu);
  EXPECT_EQ(PpmHeaderWord(2, 1), 0x6001u);
}

// Expected streams derived by hand with a separate plain range coder:
//  empty, order 5: escape from the order-4 one-symbol context of the chain of
//    zeros, P = 0x4000 - 15581 / 2 = 8594 (row 0, column 0), interval [8594, 2^14);
//    then the order-0 context with the root estimator: 255 unmasked symbols of
//    frequency 1 and escape share 1, interval [255, 256) of 256; 4 final bytes.
//  empty, order 2: the order-1 context's shorter context has 256 symbols, so
//    column 14: P = 0x4000 - 27594 / 2 = 2587.
//  one zero byte, order 5: [0, 8594) in the order-4 context; the pending order-5
//    context becomes real with frequency 2, and the end mark escapes from it with
//    row 1, column 1 (LastHit): P = 0x4000 - 7999 / 3 = 13718; then [255, 256).
TEST(PpmStream, HandDerivedShortStreams) {
  struct {
    TBytes Input;
    int32_t Order;
    TBytes Stream;
  } const Rows[] = {
      {{}, 5, {0x84, 0x61, 0x00, 0x00, 0xFF, 0x86, 0x07, 0x8D, 0x00}},
      {{}, 2, {0x81, 0x61, 0x00, 0x00, 0xFF, 0x28, 0x2C, 0x1B, 0x00}},
      {{0}, 5, {0x84, 0x61, 0x00, 0x00, 0x86, 0x31, 0xE5, 0x8E, 0x00}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(::testing::Message() << "order " << R.Order << ", " << R.Input.size() << " bytes");
    EXPECT_EQ(Compress(R.Input, 25, R.Order), R.Stream);
    TBytes Out(4, 0xEE);
    EXPECT_EQ(PpmDecompress(R.Stream.data(), static_cast<int32_t>(R.Stream.size()), Out.data(), 4),
              static_cast<int32_t>(R.Input.size()));
    EXPECT_TRUE(std::equal(R.Input.begin(), R.Input.end(), Out.begin()));
  }
}

// FNV-1a of a stream: a stable fingerprint to pin it by.
uint64_t Fingerprint(const TBytes& B) {
  uint64_t H = 0xCBF29CE484222325ull;
  for (uint8_t X : B) H = (H ^ X) * 0x100000001B3ull;
  return H;
}

// Encoder and decoder share every model constant, so only pinned streams show
// a change, and then every file written before would be unreadable. These are
// long enough that counts pass the frequency cap and are halved (a long run
// of one symbol), and that the model outgrows the method's memory and starts
// again (random bytes), with text coded before and after.
TEST(PpmStream, PinnedLongStreamOfEachMethod) {
  const struct {
    size_t RandomBytes;
    size_t Size;
    uint64_t Hash;
  } kPinned[] = {{1250000, 1303551, 2339793806404832557ull},
                 {2100000, 2168940, 9026264927673885563ull},
                 {550000, 588544, 5030551076094557551ull}};
  for (size_t M = 0; M < std::size(kMethods); ++M) {
    SCOPED_TRACE(::testing::Message() << "method setting " << M);
    TBytes In(20000, 'z');
    for (const TBytes& Part :
         {MakeText(100000, 31), MakeRandom(kPinned[M].RandomBytes, 32), MakeText(50000, 33)})
      In.insert(In.end(), Part.begin(), Part.end());
    TPpmTrace Enc;
    const TBytes Stream = Compress(In, kMethods[M].MemoryMB, kMethods[M].Order, &Enc);
    EXPECT_EQ(Enc.Resets.size(), 1u);
    EXPECT_EQ(Stream.size(), kPinned[M].Size);
    EXPECT_EQ(Fingerprint(Stream), kPinned[M].Hash);
    EXPECT_EQ(Decompress(Stream, In.size()), In);
  }
}

TEST(PpmStream, ForeignHeadersDecodeToNothing) {
  TBytes Stream = Compress(MakeText(200, 2), 25, 5);
  ASSERT_GT(Stream.size(), 4u);
  TBytes Out(200);
  ASSERT_EQ(PpmDecompress(Stream.data(), static_cast<int32_t>(Stream.size()), Out.data(), 200), 200);
  const uint32_t Words[] = {
      0x5184,      // letter "F"
      0x7184,      // letter "H"
      0x16184,     // bits above the letter
      0x80006184,  // top bit
      0x6180,      // order 1
  };
  for (uint32_t W : Words) {
    TBytes Bad = Stream;
    for (int K = 0; K < 4; ++K) Bad[K] = static_cast<uint8_t>(W >> (8 * K));
    EXPECT_EQ(PpmDecompress(Bad.data(), static_cast<int32_t>(Bad.size()), Out.data(), 200), 0)
        << std::hex << W;
  }
  // Shorter than a header.
  EXPECT_EQ(PpmDecompress(Stream.data(), 3, Out.data(), 200), 0);
}

TEST(PpmCompress, SettingsOutOfRangeFail) {
  const TBytes In = MakeText(100, 3);
  TBytes Out(Capacity(In.size()));
  const int32_t Size = static_cast<int32_t>(In.size());
  const int32_t Cap = static_cast<int32_t>(Out.size());
  struct {
    int32_t MemoryMB, Order;
  } const Bad[] = {{25, 1}, {25, 17}, {25, 0}, {0, 5}, {257, 5}, {-1, 5}};
  for (const auto& B : Bad)
    EXPECT_EQ(PpmCompress(In.data(), Size, Out.data(), Cap, B.MemoryMB, B.Order), 0)
        << B.MemoryMB << " MiB, order " << B.Order;
  EXPECT_EQ(PpmCompress(In.data(), -1, Out.data(), Cap, 25, 5), 0);
  EXPECT_EQ(PpmCompress(In.data(), Size, Out.data(), 3, 25, 5), 0);
  EXPECT_GT(PpmCompress(In.data(), Size, Out.data(), Cap, 1, 2), 0);
  EXPECT_GT(PpmCompress(In.data(), Size, Out.data(), Cap, 256, 16), 0);
}

TEST(PpmRoundTrip, EveryOrder) {
  TBytes In = MakeText(12000, 4);
  const TBytes Bin = MakeBinary(6000, 5);
  In.insert(In.end(), Bin.begin(), Bin.end());
  for (int32_t Order = kPpmMinOrder; Order <= kPpmMaxOrder; ++Order) ExpectRoundTrip(In, 10, Order);
}

TEST(PpmRoundTrip, MethodSettingsOverKindsOfData) {
  const TBytes Inputs[] = {MakeText(20000, 6),   MakeBinary(20000, 7),    MakeRuns(20000, 8),
                           MakeRandom(10000, 9), MakeFullContexts(2, 10), TBytes(30000, 0),
                           TBytes{'a'},          TBytes(1, 0xFF)};
  for (const auto& M : kMethods) {
    for (const auto& In : Inputs) {
      ExpectRoundTrip(In, M.MemoryMB, M.Order);
      // Nothing survives from one coding to the next.
      EXPECT_EQ(Compress(In, M.MemoryMB, M.Order), Compress(In, M.MemoryMB, M.Order));
    }
  }
}

TEST(PpmRoundTrip, BlockSizedInputs) {
  // Repeated pieces keep the run time down: the model mostly hits at its top order.
  const TBytes Text = MakeText(50000, 11);
  const TBytes Binary = MakeBinary(20000, 12);
  for (const auto& M : kMethods) {
    TBytes In;
    while (In.size() < static_cast<size_t>(M.BlockSize)) {
      In.insert(In.end(), Text.begin(), Text.end());
      In.insert(In.end(), Binary.begin(), Binary.end());
    }
    In.resize(M.BlockSize);
    ExpectRoundTrip(In, M.MemoryMB, M.Order);
  }
}

void ExpectResetsAlike(const TPpmTrace& Enc, const TPpmTrace& Dec) {
  ASSERT_EQ(Enc.Resets.size(), Dec.Resets.size());
  for (size_t I = 0; I < Enc.Resets.size(); ++I) {
    EXPECT_EQ(Enc.Resets[I].Symbol, Dec.Resets[I].Symbol) << "reset " << I;
    // Exhaustion releases the reserve, and every reserve run, the one at heap
    // offset 0 included, is used before the model runs out again.
    EXPECT_TRUE(Enc.Resets[I].ReserveReleased) << "reset " << I;
    EXPECT_TRUE(Enc.Resets[I].OffsetZeroRunTaken) << "reset " << I;
  }
}

TEST(PpmModelMemory, OutgrownHeapResetsAtTheSameSymbolsInBothDirections) {
  struct {
    TBytes Input;
    int32_t Order;
    size_t MinResets;
  } const Rows[] = {
      {MakeRandom(150000, 13), 2, 3},      // incompressible bytes
      {MakeRandom(400000, 14, 16), 8, 6},  // many long contexts over a small alphabet
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(::testing::Message() << "order " << R.Order);
    TPpmTrace Enc, Dec;
    const TBytes Stream = Compress(R.Input, 1, R.Order, &Enc);
    ASSERT_GT(Stream.size(), 0u);
    EXPECT_EQ(Decompress(Stream, R.Input.size(), &Dec), R.Input);
    EXPECT_GE(Enc.Resets.size(), R.MinResets);
    ExpectResetsAlike(Enc, Dec);
  }
}

TEST(PpmModelMemory, UnclearedHeapGivesTheSameStream) {
  // The heap is reused between codings without clearing: no stale byte may be read.
  const TBytes Inputs[] = {MakeText(30000, 15), MakeRandom(60000, 16, 16)};
  for (const auto& In : Inputs) {
    TPpmTrace Zero;
    Zero.FillHeap = 0;
    const TBytes Want = Compress(In, 1, 6, &Zero);
    for (int Fill : {0xA5, 0xFF}) {
      TPpmTrace T;
      T.FillHeap = Fill;
      EXPECT_EQ(Compress(In, 1, 6, &T), Want) << "fill " << Fill;
      T.FillHeap = Fill ^ 0x5A;
      EXPECT_EQ(Decompress(Want, In.size(), &T), In) << "fill " << Fill;
    }
  }
}

TEST(PpmModel, FullContextsAboveOrderZeroUseTheRootEstimator) {
  const TBytes In = MakeFullContexts(6, 17);
  for (int32_t Order : {2, 3, 5}) {
    SCOPED_TRACE(::testing::Message() << "order " << Order);
    TPpmTrace Enc, Dec;
    const TBytes Stream = Compress(In, 10, Order, &Enc);
    EXPECT_EQ(Decompress(Stream, In.size(), &Dec), In);
    EXPECT_GT(Enc.RootEstimatorAboveOrder0, 0u);
    EXPECT_EQ(Enc.RootEstimatorAboveOrder0, Dec.RootEstimatorAboveOrder0);
    EXPECT_EQ(Enc.RootEstimatorCodings, Dec.RootEstimatorCodings);
  }
  // Text never fills a longer context: only order 0 uses the root estimator.
  TPpmTrace Text;
  Compress(MakeText(5000, 18), 10, 3, &Text);
  EXPECT_GT(Text.RootEstimatorCodings, 0u);
  EXPECT_EQ(Text.RootEstimatorAboveOrder0, 0u);
}

TEST(PpmModel, EndOutOfAFullContextSkipsOrderZero) {
  TBytes Full = MakeFullContexts(3, 19);
  Full.push_back('a');
  Full.push_back('x');  // the end mark follows "ax": escapes reach the full context "x"
  struct {
    TBytes Input;
    bool Skipped;
  } const Rows[] = {{Full, true}, {MakeText(3000, 20), false}, {{}, false}};
  for (const auto& R : Rows) {
    for (int32_t Order : {2, 4}) {
      SCOPED_TRACE(::testing::Message() << R.Input.size() << " bytes, order " << Order);
      TPpmTrace Enc, Dec;
      const TBytes Stream = Compress(R.Input, 10, Order, &Enc);
      EXPECT_EQ(Decompress(Stream, R.Input.size(), &Dec), R.Input);
      EXPECT_EQ(Enc.EndSkippedOrder0, R.Skipped);
      EXPECT_EQ(Dec.EndSkippedOrder0, R.Skipped);
    }
  }
}

TEST(PpmBounds, CompressorNeverWritesPastItsCapacity) {
  const TBytes Inputs[] = {MakeText(5000, 21), MakeRandom(5000, 22), TBytes{}};
  for (const auto& In : Inputs) {
    const TBytes Stream = Compress(In, 25, 5);
    ASSERT_GT(Stream.size(), 0u);
    const int32_t Need = static_cast<int32_t>(Stream.size());
    for (int32_t Cap : {Need, Need - 1, Need - 4, 8, 4}) {
      SCOPED_TRACE(::testing::Message() << In.size() << " bytes into " << Cap);
      TBytes Out(Cap + 64, 0xCC);
      const int32_t N = PpmCompress(In.data(), static_cast<int32_t>(In.size()), Out.data(), Cap, 25, 5);
      if (Cap >= Need) {
        EXPECT_EQ(N, Need);
        EXPECT_TRUE(std::equal(Stream.begin(), Stream.end(), Out.begin()));
      } else {
        EXPECT_EQ(N, 0);
      }
      EXPECT_EQ(TBytes(Out.begin() + Cap, Out.end()), TBytes(64, 0xCC));
    }
  }
}

TEST(PpmBounds, DecoderStopsAtItsCapacity) {
  const TBytes In = MakeText(3000, 24);
  const TBytes Stream = Compress(In, 25, 5);
  const int32_t Size = static_cast<int32_t>(In.size());
  for (int32_t Cap : {Size + 100, Size, Size - 1, 0}) {
    TBytes Out(Cap + 64, 0xCC);
    const int32_t N = PpmDecompress(Stream.data(), static_cast<int32_t>(Stream.size()), Out.data(), Cap);
    EXPECT_EQ(N, Cap >= Size ? Size : 0) << "capacity " << Cap;
    EXPECT_EQ(TBytes(Out.begin() + Cap, Out.end()), TBytes(64, 0xCC)) << "capacity " << Cap;
  }
}

// The point of these cases is a clean run under the sanitizers: damaged streams
// decode to something or nothing, within the buffer, and end.
TEST(PpmBounds, DamagedStreamsStayInBounds) {
  const TBytes In = MakeText(4000, 25);
  const TBytes Stream = Compress(In, 10, 3);
  const int32_t Cap = 5000;
  TRandom R(26);
  for (int I = 0; I < 40; ++I) {
    TBytes Bad = Stream;
    if (I % 2 == 0) {
      Bad.resize(4 + R() % (Stream.size() - 4));
    } else {
      for (int K = 0; K < 3; ++K) Bad[4 + R() % (Bad.size() - 4)] ^= static_cast<uint8_t>(1 + R() % 255);
    }
    TBytes Out(Cap + 16, 0xCC);
    const int32_t N = PpmDecompress(Bad.data(), static_cast<int32_t>(Bad.size()), Out.data(), Cap);
    EXPECT_GE(N, 0);
    EXPECT_LE(N, Cap);
    EXPECT_EQ(TBytes(Out.begin() + Cap, Out.end()), TBytes(16, 0xCC));
  }
}

TEST(PpmConcurrency, CodingsOnTwoThreadsDoNotMeet) {
  const TBytes A = MakeText(20000, 27);
  const TBytes B = MakeBinary(20000, 28);
  const TBytes WantA = Compress(A, 10, 3);
  const TBytes WantB = Compress(B, 25, 5);
  bool OkA = true, OkB = true;
  auto Worker = [](const TBytes& In, const TBytes& Want, int32_t Mem, int32_t Order, bool& Ok) {
    for (int I = 0; I < 3; ++I) Ok = Ok && Compress(In, Mem, Order) == Want && Decompress(Want, In.size()) == In;
  };
  std::thread T1(Worker, std::cref(A), std::cref(WantA), 10, 3, std::ref(OkA));
  std::thread T2(Worker, std::cref(B), std::cref(WantB), 25, 5, std::ref(OkB));
  T1.join();
  T2.join();
  EXPECT_TRUE(OkA);
  EXPECT_TRUE(OkB);
}

}  // namespace
}  // namespace sfs
