/*
 * Checks a block-compressed file stream by comparing the bytes it stores and returns with results
 * worked out separately. Most tests make a file with BuildFile or an empty stream with Create, run
 * reads, writes or size changes, then inspect the inner memory stream's bytes through Stored.
 * Parse walks those bytes as a chain of blocks, and ExpectStoredContents decodes them with zlib or
 * bzip2 and compares checksums and contents. Reopening a copy of the stored bytes shows that a
 * result does not depend on state held in the stream object. Two small stream classes stand in for
 * a file near 4 GiB and for a source that ends early, and TPoolThreads sets the thread count where
 * it matters.
 */
#include "sfs/AdvancedFileStream.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/WorkerPool.h"
#include "support/ErrorText.h"
#include "support/PoolThreads.h"
#include "support/Oracles.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;

// ---- Oracles written from the stored layout, independent of the stream ----

TBytes ZlibPack(const TBytes& In, int Level) {
  // compressBound is zlib's worst case for this input size, so compress2 cannot run out of room.
  // Len goes in as the capacity and comes back as the length used.
  TBytes Out(compressBound(In.size()));
  uLongf Len = Out.size();
  EXPECT_EQ(compress2(Out.data(), &Len, In.data(), In.size(), Level), Z_OK);
  Out.resize(Len);
  return Out;
}

// Methods 7, 8 and 9 are decoded as bzip2 and every other method as zlib. The result is cut to
// what the decoder really produced, so the caller can compare that length with the one in the
// block header.
TBytes Unpack(uint8_t Method, const TBytes& Payload, size_t Expected) {
  // The 64 spare bytes let a payload that decodes to slightly more than the header claims come out
  // with its true length, instead of failing as a full buffer.
  TBytes Out(Expected + 64);
  if (Method == 7 || Method == 8 || Method == 9) {
    unsigned Len = unsigned(Out.size());
    // The bzip2 call takes a non-const source pointer, so it gets a copy.
    TBytes In = Payload;
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(Out.data()), &Len, reinterpret_cast<char*>(In.data()),
                                         unsigned(In.size()), 0, 0),
              BZ_OK);
    Out.resize(Len);
  } else {
    uLongf Len = Out.size();
    EXPECT_EQ(uncompress(Out.data(), &Len, Payload.data(), Payload.size()), Z_OK);
    Out.resize(Len);
  }
  return Out;
}

// Offset is where the block header was found and is not itself stored. The other four numbers are
// the 16-byte header in order: compressed size at +0, uncompressed size at +4, checksum at +8,
// next offset at +12.
struct TStoredBlock {
  uint32_t Offset, CompressedSize, UncompressedSize, Checksum, NextOffset;
  TBytes Payload;
};

// BlockCount is what the file header claims, while Blocks holds what could be walked. The two
// differ when the chain is cut short, so callers compare them.
struct TStoredFile {
  int32_t BlockSize = 0, BlockCount = 0, ExtraSize = 0;
  uint8_t Method = 0;
  std::vector<TStoredBlock> Blocks;
};

// Walks the chain the way the layout describes it.
TStoredFile Parse(const TBytes& B) {
  TStoredFile F;
  EXPECT_GE(B.size(), 128u);
  // gtest's ASSERT macros need a function returning void, so a file too short for its header is
  // reported by the EXPECT and left by hand with an empty result.
  if (B.size() < 128) return F;
  EXPECT_EQ(std::string(B.begin(), B.begin() + 4), "AACS");
  F.BlockSize = int32_t(Le32(B, 4));
  F.BlockCount = int32_t(Le32(B, 12));
  F.Method = B[20];
  F.ExtraSize = int32_t(Le32(B, 23));
  // The first block follows the 128-byte header and the extra bytes, so with an extra size of 9 it
  // starts at 137.
  uint32_t P = 128 + uint32_t(F.ExtraSize);
  for (int32_t K = 0; K < F.BlockCount && P + 16 <= B.size(); ++K) {
    TStoredBlock Blk{P, Le32(B, P), Le32(B, P + 4), Le32(B, P + 8), Le32(B, P + 12), {}};
    EXPECT_LE(P + 16 + Blk.CompressedSize, B.size());
    if (P + 16 + Blk.CompressedSize > B.size()) break;
    Blk.Payload.assign(B.begin() + P + 16, B.begin() + P + 16 + Blk.CompressedSize);
    F.Blocks.push_back(Blk);
    // Follows the stored link instead of adding up sizes, because a block that shrank in place
    // leaves a gap before the next one.
    P = Blk.NextOffset;
  }
  return F;
}

// Checks every stored block against the expected contents with the libraries' own decoders.
void ExpectStoredContents(const TBytes& Stored, const TBytes& Expected) {
  const TStoredFile F = Parse(Stored);
  // A chain that ended before the claimed count fails here. An ASSERT leaves just this helper, so
  // the calling test still runs on.
  ASSERT_EQ(F.Blocks.size(), size_t(F.BlockCount));
  ASSERT_GT(F.BlockSize, 0);
  // Rounds up to whole blocks: 300 bytes in blocks of 256 give (300 + 255) / 256 = 2.
  EXPECT_EQ(F.Blocks.size(), (Expected.size() + F.BlockSize - 1) / F.BlockSize);
  size_t At = 0;
  for (size_t K = 0; K < F.Blocks.size(); ++K) {
    SCOPED_TRACE(testing::Message() << "block " << K);
    const TStoredBlock& Blk = F.Blocks[K];
    // This demands a chain without gaps, so the helper does not suit a file in which a block has
    // shrunk in place. Tests that cause that compare the contents read back instead.
    EXPECT_EQ(Blk.NextOffset, Blk.Offset + 16 + Blk.CompressedSize) << "packed blocks follow each other";
    const TBytes Data = Unpack(F.Method, Blk.Payload, Blk.UncompressedSize);
    ASSERT_EQ(Data.size(), Blk.UncompressedSize);
    EXPECT_EQ(Blk.Checksum, Crc16Oracle(Data));
    // Must come before the comparison, which would otherwise read past the end of Expected.
    ASSERT_LE(At + Data.size(), Expected.size());
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Expected.begin() + At));
    At += Data.size();
  }
  EXPECT_EQ(At, Expected.size());
}

// A file of BlockSize-sized blocks packed with zlib at level 1 (method 1), made without the stream.
TBytes BuildFile(int32_t BlockSize, const TBytes& Content, int32_t ExtraSize = 0, int32_t CountOverride = -1) {
  // Header bytes not set below stay zero. With empty content the result is a bare header, which
  // tests use to get an empty file with 256-byte blocks, since Create gives streams with far
  // larger ones. A negative CountOverride stores the true count; any other value is stored as it
  // is, to make a header that disagrees with the chain.
  TBytes B(128 + ExtraSize, 0);
  std::memcpy(B.data(), "AACS", 4);
  PutLe32(B, 4, uint32_t(BlockSize));
  PutLe32(B, 16, 0x40000000);
  B[20] = 1;
  PutLe32(B, 23, uint32_t(ExtraSize));
  int32_t Count = 0;
  for (size_t At = 0; At < Content.size(); At += BlockSize, ++Count) {
    // The last block takes what is left: 600 bytes at block size 256 become 256, 256 and 88.
    TBytes Data(Content.begin() + At, Content.begin() + std::min(Content.size(), At + BlockSize));
    TBytes Payload = ZlibPack(Data, 1);
    size_t P = B.size();
    // Room for the header is made first and addressed by the index P, since growing the vector may
    // move its bytes. The link written below is the end of this payload, so the last block's link
    // equals the file size.
    B.resize(P + 16);
    PutLe32(B, P, uint32_t(Payload.size()));
    PutLe32(B, P + 4, uint32_t(Data.size()));
    PutLe32(B, P + 8, Crc16Oracle(Data));
    PutLe32(B, P + 12, uint32_t(P + 16 + Payload.size()));
    B.insert(B.end(), Payload.begin(), Payload.end());
  }
  PutLe32(B, 12, uint32_t(CountOverride >= 0 ? CountOverride : Count));
  return B;
}

// Repeats a few words in an order fixed by Seed, so the data compresses well and is the same on
// every run. The last word is cut to reach the exact size.
TBytes Text(size_t Size, uint32_t Seed = 7) {
  static const char* const kWords[] = {"resource ", "attribute ", "page ", "block ", "<item/>\n", "map ", "the "};
  TBytes B;
  uint32_t X = Seed;
  while (B.size() < Size) {
    X = X * 1103515245u + 12345u;
    // Uses the upper bits of the generator, as the low bits of this kind repeat after a short
    // period.
    const char* W = kWords[(X >> 16) % 7];
    B.insert(B.end(), W, W + std::strlen(W));
  }
  B.resize(Size);
  return B;
}

// A xorshift generator whose bytes hardly compress, used where a block must grow. The seed must
// not be 0, because the state would then stay 0 and give nothing but zeros.
TBytes Noise(size_t Size, uint32_t Seed = 99) {
  TBytes B(Size);
  for (auto& C : B) {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 17;
    Seed ^= Seed << 5;
    C = uint8_t(Seed);
  }
  return B;
}

// ---- Streams under test ----

using TStreamPtr = std::unique_ptr<TSFSAdvancedFileStream>;

// The stream gets its own copy of the bytes, so a test can keep the original for comparison. Both
// methods are passed as 0 because an existing file's method comes from its header.
TStreamPtr Open(TBytes Stored, bool ReadOnly = false) {
  return std::make_unique<TSFSAdvancedFileStream>(std::make_unique<TMemoryStream>(std::move(Stored)), 0, 0, false,
                                                  ReadOnly);
}
// Starts a new file on an empty memory stream. DefaultMethod counts when Method is 0; with both 0
// the stream stores plain bytes.
TStreamPtr Create(uint8_t Method, uint8_t DefaultMethod = 0) {
  return std::make_unique<TSFSAdvancedFileStream>(std::make_unique<TMemoryStream>(), Method, DefaultMethod, true);
}
// Gives a live reference to the inner bytes: it shows later writes and dies with the stream, so
// copy it to keep a "before" state. The cast is valid just for streams whose inner stream is a
// TMemoryStream, as Open and Create make them.
TBytes& Stored(TSFSAdvancedFileStream& S) { return static_cast<TMemoryStream&>(S.Inner()).Bytes(); }

// Leaves the position at the end of the data, which matters to a write that follows without a
// Seek.
TBytes ReadAll(TSFSAdvancedFileStream& S) {
  S.Seek(0, soBeginning);
  TBytes B(size_t(S.GetSize()));
  if (!B.empty()) S.ReadBuffer(B.data(), int32_t(B.size()));
  return B;
}

// ---- Creating and the first blocks, with the real block sizes ----

TEST(AdvancedFileStream, NewFilesWithTheMethodsBlockSizes) {
  // In the first case the default of 9 must be ignored; in the second, method 0 must turn into 7
  // in the stored header.
  const struct {
    uint8_t Method, Default;
    int32_t BlockSize;
  } kCases[] = {{1, 9, 0x80000}, {0, 7, 0x80000}};  // 0: the container's default
  for (const auto& C : kCases) {
    SCOPED_TRACE(testing::Message() << "method " << int(C.Method) << " default " << int(C.Default));
    TStreamPtr S = Create(C.Method, C.Default);
    const uint8_t Method = C.Method ? C.Method : C.Default;
    TBytes& B = Stored(*S);
    ASSERT_EQ(B.size(), 128u);
    EXPECT_EQ(std::string(B.begin(), B.begin() + 4), "AACS");
    EXPECT_EQ(Le32(B, 4), uint32_t(C.BlockSize));
    EXPECT_EQ(Le32(B, 12), 0u);
    EXPECT_EQ(Le32(B, 16), 0x40000000u);
    EXPECT_EQ(B[20], Method);
    EXPECT_EQ(Le32(B, 23), 0u);
    // Bytes 27 to 127 are 128 - 27 = 101 bytes, and all of them must be zero.
    EXPECT_EQ(std::count(B.begin() + 27, B.end(), 0), 101);
    EXPECT_EQ(S->GetSize(), 0);
    EXPECT_EQ(S->CopyBufferSize(), C.BlockSize);

    // One byte into the empty file: one block at 128.
    const uint8_t One = 'x';
    EXPECT_EQ(S->Write(&One, 1), 1);
    TStoredFile F = Parse(B);
    ASSERT_EQ(F.Blocks.size(), 1u);
    EXPECT_EQ(F.Blocks[0].Offset, 128u);
    EXPECT_EQ(F.Blocks[0].UncompressedSize, 1u);
    EXPECT_EQ(F.Blocks[0].NextOffset, 128 + 16 + F.Blocks[0].CompressedSize);
    EXPECT_EQ(F.Blocks[0].Checksum, Crc16Oracle(&One, 1));
    EXPECT_EQ(B.size(), F.Blocks[0].NextOffset);
    if (Method == 1) {
      // An exact match is possible because method 1 stores what zlib produces at level 1 for the
      // same input.
      EXPECT_EQ(F.Blocks[0].Payload, ZlibPack({One}, 1));
    }

    // BlockSize + 1 bytes from 0: two blocks, the second holding one byte.
    const TBytes Content = Text(size_t(C.BlockSize) + 1);
    // Going back to 0 makes this write replace the single byte stored above, so block 0 is
    // rewritten and a second block is added.
    S->Seek(0, soBeginning);
    S->WriteBuffer(Content.data(), int32_t(Content.size()));
    F = Parse(B);
    ASSERT_EQ(F.BlockCount, 2);
    EXPECT_EQ(F.Blocks[1].Offset, F.Blocks[0].NextOffset);
    EXPECT_EQ(F.Blocks[1].UncompressedSize, 1u);
    ExpectStoredContents(B, Content);
    EXPECT_GT(S->CompressionRatio(), 50.0);
    // The ratio is the percentage saved, counting payloads without their 16-byte headers: payloads
    // adding up to a quarter of the contents would give 75.
    EXPECT_DOUBLE_EQ(S->CompressionRatio(),
                     (1.0 - double(F.Blocks[0].CompressedSize + F.Blocks[1].CompressedSize) / Content.size()) * 100);

    // Opens a copy of the stored bytes with no method given, so the method and the data must both
    // come from the file.
    TStreamPtr Again = Open(B);
    EXPECT_EQ(Again->Method(), Method);
    EXPECT_EQ(ReadAll(*Again), Content);
  }
}

TEST(AdvancedFileStream, PassThroughKeepsStoredBytesAsTheyAre) {
  TBytes NotCompressed = Text(300);
  NotCompressed[0] = 'B';
  // Plain words without the signature, one byte shorter than the 128-byte header.
  const TBytes AacsButShort(Text(127));
  for (const TBytes& Bytes : {NotCompressed, AacsButShort, TBytes{}}) {
    TStreamPtr S = Open(Bytes);
    EXPECT_FALSE(S->Compressed());
    EXPECT_EQ(S->CompressionRatio(), 0.0);
    EXPECT_EQ(ReadAll(*S), Bytes);
  }
  // Here the signature is present but a full header cannot fit in 100 bytes, so the stream must
  // still treat the data as uncompressed.
  TBytes Short(100, 0);
  std::memcpy(Short.data(), "AACS", 4);
  TStreamPtr S = Open(Short);
  EXPECT_FALSE(S->Compressed());
  EXPECT_EQ(ReadAll(*S), Short);

  // Method 0 for a new file: the bytes written are the bytes stored.
  S = Create(0, 0);
  EXPECT_EQ(S->CopyBufferSize(), 0x100000);
  const TBytes Content = Text(5000);
  S->WriteBuffer(Content.data(), 5000);
  // Shrinking reaches the inner stream directly: 4000 plain bytes remain, with no header before
  // them.
  S->SetSize(4000);
  EXPECT_EQ(Stored(*S), TBytes(Content.begin(), Content.begin() + 4000));
}

// ---- Small blocks from hand-built files ----

constexpr int32_t kSmallBlock = 256;

// The 2637 bytes make ten full blocks and one of 77. Noise over bytes 900 to 1199 gives blocks 3
// and 4 larger payloads than their neighbours, and 9 extra bytes shift the chain, so a stream that
// assumed fixed stored offsets would fail.
TEST(AdvancedFileStream, RandomAccessReadsCrossBlocks) {
  TBytes Content = Text(10 * kSmallBlock + 77);
  const TBytes Patch = Noise(300);
  std::copy(Patch.begin(), Patch.end(), Content.begin() + 900);
  TStreamPtr S = Open(BuildFile(kSmallBlock, Content, 9));
  ASSERT_EQ(S->BlockCount(), 11);
  ASSERT_EQ(S->GetSize(), int64_t(Content.size()));
  // The pairs cover a single byte, a block border (255 and 256), exactly block 1, a span over
  // blocks 2 to 6, and the end: 100 bytes asked for at 2600 give 37.
  const struct {
    int64_t Position;
    int32_t Count;
  } kReads[] = {{0, 1}, {255, 2}, {256, 256}, {700, 1000}, {1300, 5}, {2600, 100}, {2636, 1}, {0, 3000}};
  for (const auto& R : kReads) {
    SCOPED_TRACE(testing::Message() << "at " << R.Position << " count " << R.Count);
    EXPECT_EQ(S->Seek(R.Position, soBeginning), R.Position);
    TBytes Got(size_t(R.Count), 0xEE);
    const int64_t Want = std::min<int64_t>(R.Count, int64_t(Content.size()) - R.Position);
    ASSERT_EQ(S->Read(Got.data(), R.Count), Want);
    EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + Want, Content.begin() + R.Position));
    EXPECT_EQ(S->Seek(0, soCurrent), R.Position + Want);
  }
  // Position 2627 lies in block 10, which starts at 2560. Moving back 5000 from there would be
  // negative and must stop at 0.
  EXPECT_EQ(S->Seek(-10, soEnd), int64_t(Content.size()) - 10);
  EXPECT_EQ(S->CurrentBlock(), 10);
  EXPECT_EQ(S->Seek(-5000, soCurrent), 0);
}

// ReadAt must work beside the normal position, which stays at 123 throughout the loop, and must
// not serve outdated data after a write or a cut.
TEST(AdvancedFileStream, ReadAtLeavesThePositionAndSeesLaterWrites) {
  TBytes Content = Text(10 * kSmallBlock + 77);
  const TBytes Patch = Noise(300);
  std::copy(Patch.begin(), Patch.end(), Content.begin() + 900);
  for (const bool Compressed : {true, false}) {
    SCOPED_TRACE(Compressed ? "compressed" : "pass-through");
    TStreamPtr S = Open(Compressed ? BuildFile(kSmallBlock, Content, 9) : Content);
    S->Seek(123, soBeginning);
    // Backwards and forwards, inside one block and across several.
    const struct {
      int64_t Offset;
      int32_t Count;
    } kReads[] = {{2636, 1}, {0, 1}, {255, 2}, {700, 1000}, {10, 3}, {2600, 100}, {2637, 5}, {5000, 5}, {0, 3000}};
    for (const auto& R : kReads) {
      SCOPED_TRACE(testing::Message() << "at " << R.Offset << " count " << R.Count);
      TBytes Got(size_t(R.Count), 0xEE);
      // The lower limit of 0 covers offsets past the end: at 5000 the difference is 2637 - 5000,
      // and nothing may be read.
      const int64_t Want = std::max<int64_t>(0, std::min<int64_t>(R.Count, int64_t(Content.size()) - R.Offset));
      ASSERT_EQ(S->ReadAt(R.Offset, Got.data(), R.Count), Want);
      if (Want > 0) {
        EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + Want, Content.begin() + R.Offset));
      }
      EXPECT_EQ(S->Seek(0, soCurrent), 123);
    }
    // The block read last is kept; a write to it must not leave the old bytes readable.
    uint8_t Byte = 0;
    ASSERT_EQ(S->ReadAt(2601, &Byte, 1), 1);
    // Flipping every bit makes sure the new byte differs from the old one, so a stale read cannot
    // pass by chance.
    const uint8_t New = uint8_t(Content[2601] ^ 0xFF);
    S->Seek(2601, soBeginning);
    S->WriteBuffer(&New, 1);
    ASSERT_EQ(S->ReadAt(2601, &Byte, 1), 1);
    EXPECT_EQ(Byte, New);
    // Offset 2601 no longer exists after the cut, even though its block was the last one read.
    S->SetSize(2000);
    EXPECT_EQ(S->ReadAt(2601, &Byte, 1), 0);
    EXPECT_EQ(ErrorText([&] { S->ReadAt(-1, &Byte, 1); }), "TSFSAdvancedFileStream.ReadAt - invalid size = -1");
  }
}

TEST(AdvancedFileStream, ReadsAtAndPastTheEndReturnNothing) {
  TStreamPtr S = Open(BuildFile(kSmallBlock, Text(600)));
  std::vector<double> Reports;
  S->OnProgress = [&](TStream* Sender, double P) {
    EXPECT_EQ(Sender, S.get());
    Reports.push_back(P);
  };
  uint8_t Buf[10];
  S->Seek(600, soBeginning);
  EXPECT_EQ(S->Read(Buf, 10), 0);
  // A read exactly at the end still reports its start and its finish, whereas one beginning past
  // the end reports the start alone, as checked below.
  EXPECT_EQ(Reports, (std::vector<double>{0, 100}));
  Reports.clear();
  S->Seek(610, soBeginning);
  EXPECT_EQ(S->Read(Buf, 10), 0);
  EXPECT_EQ(Reports, (std::vector<double>{0}));
}

TEST(AdvancedFileStream, WriteAfterSeekingPastTheEndFillsZeros) {
  TBytes Content = Text(300);
  TStreamPtr S = Open(BuildFile(kSmallBlock, Content));
  S->Seek(10, soEnd);
  const uint8_t Byte = 0xAB;
  // The position is 310, so the ten bytes from 300 to 309 have to be filled with zeros before this
  // byte is stored, giving 311 in all.
  S->WriteBuffer(&Byte, 1);
  Content.insert(Content.end(), 10, 0);
  Content.push_back(Byte);
  EXPECT_EQ(S->GetSize(), 311);
  EXPECT_EQ(ReadAll(*S), Content);
  ExpectStoredContents(Stored(*S), Content);

  // Far past the end of an empty file: whole zero blocks appear.
  S = Create(1);
  S->Seek(0x80000 * 2 + 5, soBeginning);
  // The contents become 1048582 bytes: two full blocks of zeros and a third holding five zeros and
  // this byte.
  S->WriteBuffer(&Byte, 1);
  TBytes Far(0x80000 * 2 + 6, 0);
  Far.back() = Byte;
  ExpectStoredContents(Stored(*S), Far);
}

TEST(AdvancedFileStream, GrowingKeepsTheCallersProgressSuppression) {
  // Growing suppresses progress for its own zero writes; it must give the
  // flag back as it found it, not switch a caller's suppression off.
  TStreamPtr S = Open(BuildFile(kSmallBlock, Text(300)));
  std::vector<double> Reports;
  S->OnProgress = [&](TStream*, double P) { Reports.push_back(P); };
  S->SuppressProgress = true;
  // Growth has two routes, SetSize here and a write behind the end further down, and both must
  // restore the flag.
  S->SetSize(400);
  EXPECT_TRUE(S->SuppressProgress);
  S->Seek(10, soEnd);
  const uint8_t Byte = 0xAB;
  S->WriteBuffer(&Byte, 1);
  EXPECT_TRUE(S->SuppressProgress);
  EXPECT_TRUE(Reports.empty());

  // The opposite case: with the flag off beforehand, growing must not leave it on.
  S->SuppressProgress = false;
  S->SetSize(500);
  EXPECT_FALSE(S->SuppressProgress);
}

TEST(AdvancedFileStream, AGrownBlockMovesTheBlocksBehindIt) {
  const TBytes Content = Text(4 * kSmallBlock);
  TStreamPtr S = Open(BuildFile(kSmallBlock, Content));
  const TStoredFile Before = Parse(Stored(*S));

  const TBytes Patch = Noise(100);
  // Bytes 266 to 365 all lie in block 1, so no other block needs compressing again. The noise
  // makes its payload too large for its old place.
  S->Seek(kSmallBlock + 10, soBeginning);
  S->WriteBuffer(Patch.data(), 100);
  TBytes Expected = Content;
  std::copy(Patch.begin(), Patch.end(), Expected.begin() + kSmallBlock + 10);

  const TStoredFile After = Parse(Stored(*S));
  ASSERT_EQ(After.BlockCount, 4);
  EXPECT_EQ(After.Blocks[0].Offset, Before.Blocks[0].Offset);
  EXPECT_EQ(After.Blocks[0].Payload, Before.Blocks[0].Payload);
  EXPECT_EQ(After.Blocks[1].Offset, Before.Blocks[1].Offset);
  EXPECT_GT(After.Blocks[1].CompressedSize, Before.Blocks[1].CompressedSize);
  for (int K : {2, 3}) {
    EXPECT_GT(After.Blocks[K].Offset, Before.Blocks[K].Offset);
    // Equal payloads at new offsets show that the blocks behind were moved as stored bytes, with
    // their links adjusted.
    EXPECT_EQ(After.Blocks[K].Payload, Before.Blocks[K].Payload);
  }
  ExpectStoredContents(Stored(*S), Expected);
  EXPECT_EQ(ReadAll(*Open(Stored(*S))), Expected);
}

TEST(AdvancedFileStream, ABlockThatShrinksIsRewrittenInPlaceAlone) {
  TBytes Content = Text(4 * kSmallBlock);
  const TBytes Random = Noise(kSmallBlock);
  std::copy(Random.begin(), Random.end(), Content.begin() + kSmallBlock);
  TStreamPtr S = Open(BuildFile(kSmallBlock, Content));
  // A copy, since Stored gives a live reference that the write below would change.
  const TBytes Original = Stored(*S);
  const TStoredFile Before = Parse(Original);

  const TBytes Zeros(kSmallBlock, 0);
  S->Seek(kSmallBlock, soBeginning);
  // Exactly one whole block of noise is replaced by zeros, which pack far smaller than the space
  // block 1 already has.
  S->WriteBuffer(Zeros.data(), kSmallBlock);
  std::copy(Zeros.begin(), Zeros.end(), Content.begin() + kSmallBlock);

  const TBytes& B = Stored(*S);
  ASSERT_EQ(B.size(), Original.size());
  const TStoredFile After = Parse(B);
  ASSERT_EQ(After.BlockCount, 4);
  EXPECT_LT(After.Blocks[1].CompressedSize, Before.Blocks[1].CompressedSize);
  EXPECT_EQ(After.Blocks[1].NextOffset, Before.Blocks[1].NextOffset) << "keeps its place, leaves a gap";
  // Every stored byte outside block 1's new header and payload is unchanged.
  const size_t From = Before.Blocks[1].Offset, To = From + 16 + After.Blocks[1].CompressedSize;
  EXPECT_TRUE(std::equal(B.begin(), B.begin() + From, Original.begin()));
  EXPECT_TRUE(std::equal(B.begin() + To, B.end(), Original.begin() + To));
  EXPECT_EQ(ReadAll(*S), Content);
  // A fresh stream has to follow the link across the gap to find block 2.
  EXPECT_EQ(ReadAll(*Open(B)), Content);
}

TEST(AdvancedFileStream, SetSizeCutsAndRecompressesOnlyTheCutBlock) {
  const TBytes Content = Text(4 * kSmallBlock, 3);
  const TBytes Original = BuildFile(kSmallBlock, Content, 5);
  const TStoredFile Before = Parse(Original);

  // Inside block 2: blocks 0 and 1 stay, block 2 is recompressed at its old offset.
  TStreamPtr S = Open(Original);
  // Puts the position at 1024, so the cut to 612 must pull it back to the new end.
  S->Seek(0, soEnd);
  S->SetSize(2 * kSmallBlock + 100);
  EXPECT_EQ(S->Seek(0, soCurrent), 2 * kSmallBlock + 100);
  const TBytes& B = Stored(*S);
  const TStoredFile After = Parse(B);
  ASSERT_EQ(After.BlockCount, 3);
  // The comparison starts at 128 because the block count in the header has changed.
  EXPECT_TRUE(std::equal(B.begin() + 128, B.begin() + Before.Blocks[2].Offset, Original.begin() + 128));
  EXPECT_EQ(After.Blocks[2].Offset, Before.Blocks[2].Offset);
  EXPECT_EQ(After.Blocks[2].UncompressedSize, 100u);
  EXPECT_EQ(B.size(), After.Blocks[2].NextOffset);
  ExpectStoredContents(B, TBytes(Content.begin(), Content.begin() + 2 * kSmallBlock + 100));

  // Exactly one block: the stored file ends where block 1 began.
  S = Open(Original);
  S->SetSize(kSmallBlock);
  EXPECT_EQ(Stored(*S).size(), Before.Blocks[1].Offset);
  EXPECT_EQ(Parse(Stored(*S)).BlockCount, 1);
  EXPECT_EQ(ReadAll(*S), TBytes(Content.begin(), Content.begin() + kSmallBlock));

  // Zero: no block, the header and the extra bytes remain.
  S->SetSize(0);
  EXPECT_EQ(Stored(*S).size(), 128u + 5);
  EXPECT_EQ(Parse(Stored(*S)).BlockCount, 0);
  EXPECT_EQ(S->GetSize(), 0);
  const TBytes Refill = Text(300, 11);
  // No Seek is needed: ReadAll left the position at 256 and SetSize(0) has to bring it back to 0.
  // Otherwise this write would begin with 256 zeros and the check below would fail.
  S->WriteBuffer(Refill.data(), 300);
  EXPECT_EQ(Parse(Stored(*S)).Blocks.at(0).Offset, 128u + 5);
  ExpectStoredContents(Stored(*S), Refill);

  // Growing writes zeros.
  S->SetSize(700);
  TBytes Grown = Refill;
  Grown.resize(700, 0);
  ExpectStoredContents(Stored(*S), Grown);
  EXPECT_EQ(ErrorText([&] { S->SetSize(-1); }), "TSFSAdvancedFileStream.SetSize - invalid size = -1");
}

// Runs 60 pseudo-random steps on the stream and on a plain vector, Model, and compares them after
// each step. The fixed start value makes a failing step repeatable.
TEST(AdvancedFileStream, MixedOperationsKeepTheStoredChainExact) {
  TBytes Model = Text(1500, 5);
  TStreamPtr S = Open(BuildFile(kSmallBlock, Model));
  uint32_t X = 4242;
  auto Next = [&](uint32_t N) {
    X = X * 1664525u + 1013904223u;
    return (X >> 8) % N;
  };
  for (int Step = 0; Step < 60; ++Step) {
    SCOPED_TRACE(testing::Message() << "step " << Step);
    const uint32_t Op = Next(10);
    if (Op < 7) {
      // The start may lie up to 49 bytes past the end, so some writes first have to fill a gap.
      // The order of the two Next calls is part of the repeatable sequence.
      const size_t At = Next(uint32_t(Model.size()) + 50), N = 1 + Next(600);
      const TBytes Data = Op < 4 ? Noise(N, X) : Text(N, X);
      S->Seek(int64_t(At), soBeginning);
      S->WriteBuffer(Data.data(), int32_t(N));
      // Resizing happens just when the write reaches past the end, since a write inside must not
      // shorten the model. The new bytes are zeros, matching the stream's gap filling.
      if (Model.size() < At + N) Model.resize(At + N, 0);
      std::copy(Data.begin(), Data.end(), Model.begin() + At);
    } else {
      const size_t Size = Next(2500);
      S->SetSize(int64_t(Size));
      Model.resize(Size, 0);
    }
    ASSERT_EQ(S->GetSize(), int64_t(Model.size()));
    // ExpectStoredContents is not used here because blocks that shrink may leave gaps between
    // payloads.
    const TStoredFile F = Parse(Stored(*S));
    ASSERT_EQ(F.BlockCount, S->BlockCount());
    for (size_t K = 1; K < F.Blocks.size(); ++K) ASSERT_EQ(F.Blocks[K].Offset, F.Blocks[K - 1].NextOffset);
    ASSERT_EQ(ReadAll(*S), Model);
  }
  EXPECT_EQ(ReadAll(*Open(Stored(*S))), Model);
}

TEST(AdvancedFileStream, BadBlocksFailReadingWithTheirTexts) {
  const TBytes Content = Text(2 * kSmallBlock + 40);
  const TBytes Good = BuildFile(kSmallBlock, Content);
  const TStoredFile F = Parse(Good);
  const uint32_t Last = F.Blocks[2].Offset;

  // The damage keeps the headers plausible, so opening succeeds and the fault shows when the block
  // is decoded. The last block really holds 40 bytes; claiming 41 or 39 makes the payload decode
  // too short or too long.
  const struct {
    std::string What;
    std::function<void(TBytes&)> Damage;
    int64_t ReadAt;
    std::string Text;
  } kCases[] = {
      {"checksum", [&](TBytes& B) { B[F.Blocks[1].Offset + 8] ^= 1; }, kSmallBlock,
       "TSFSAdvancedFileStream.LoadBlock - decompression crc error."},
      {"decodes shorter", [&](TBytes& B) { PutLe32(B, Last + 4, 41); }, 2 * kSmallBlock,
       "TSFSAdvancedFileStream.LoadBlock - decompression error, invalid size."},
      {"decodes longer", [&](TBytes& B) { PutLe32(B, Last + 4, 39); }, 2 * kSmallBlock,
       "TSFSAdvancedFileStream.LoadBlock - decompression error, invalid size."},
      {"garbage payload", [&](TBytes& B) { std::fill_n(B.begin() + F.Blocks[0].Offset + 16, 8, 0xFF); }, 0,
       "TSFSAdvancedFileStream.LoadBlock - decompression error."},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.What);
    TBytes B = Good;
    C.Damage(B);
    // Stands outside ErrorText because opening has to succeed here.
    TStreamPtr S = Open(B);
    S->Seek(C.ReadAt, soBeginning);
    uint8_t Buf[8];
    EXPECT_EQ(ErrorText([&] { S->Read(Buf, 8); }), C.Text);
    // A write that has to load the damaged block fails the same way.
    EXPECT_EQ(ErrorText([&] { S->Seek(C.ReadAt + 1, soBeginning), S->Write(Buf, 2); }), C.Text);
  }
}

TEST(AdvancedFileStream, AFailedWriteChangesNothing) {
  // Method 12 exists in no table: every block fails to compress.
  TStreamPtr S = Create(12);
  EXPECT_EQ(S->BlockSize(), 0x100000);
  const TBytes Before = Stored(*S);
  const uint8_t Byte = 1;
  EXPECT_EQ(ErrorText([&] { S->Write(&Byte, 1); }),
            "TSFSAdvancedFileStream.PrepareBufferForWriting - compression error in PrepareBuffer.");
  // The inner bytes must match the copy taken before the write, header and block count included,
  // so compression has to succeed before anything is stored.
  EXPECT_EQ(Stored(*S), Before);
  EXPECT_EQ(S->GetSize(), 0);
  EXPECT_EQ(S->BlockCount(), 0);
}

TEST(AdvancedFileStream, AShortChainIsCutOnOpeningButNotWhenReadOnly) {
  const TBytes Content = Text(3 * kSmallBlock);
  TBytes B = BuildFile(kSmallBlock, Content, 0, 5);  // counts 5 blocks, holds 3
  const TStoredFile F = Parse(B);
  // Leaves 10 of the 16 header bytes of block 2, so two complete blocks can be found although the
  // header counts five.
  B.resize(F.Blocks[2].Offset + 10);  // and the third is cut inside its header

  TStreamPtr ReadOnly = Open(B, true);
  EXPECT_EQ(ReadOnly->BlockCount(), 2);
  // Read-only use still shows the two good blocks but must not repair the stored bytes.
  EXPECT_EQ(Stored(*ReadOnly), B);
  EXPECT_EQ(ReadAll(*ReadOnly), TBytes(Content.begin(), Content.begin() + 2 * kSmallBlock));

  TStreamPtr Writable = Open(B);
  EXPECT_EQ(Writable->BlockCount(), 2);
  EXPECT_EQ(Stored(*Writable).size(), F.Blocks[2].Offset);
  // The repair also corrects the stored count, so the file agrees with its own chain from then on.
  EXPECT_EQ(Le32(Stored(*Writable), 12), 2u);
  ExpectStoredContents(Stored(*Writable), TBytes(Content.begin(), Content.begin() + 2 * kSmallBlock));
}

// Each case changes one header field of a valid four-block file and expects opening to fail with a
// text naming the value or the block. The fields are read as signed numbers, so 0xFFFFFFFE is
// reported as -2. An offset of 150 falls inside block 0's payload, which begins at 144.
TEST(AdvancedFileStream, HostileHeadersAreRefusedOnOpening) {
  const TBytes Good = BuildFile(kSmallBlock, Text(3 * kSmallBlock + 10));
  const TStoredFile F = Parse(Good);
  const uint32_t B1 = F.Blocks[1].Offset, B2 = F.Blocks[2].Offset;
  const std::string Where = "TSFSAdvancedFileStream.LoadHeader - ";
  const struct {
    std::string What;
    std::function<void(TBytes&)> Damage;
    std::string Text;
  } kCases[] = {
      {"block size 0", [](TBytes& B) { PutLe32(B, 4, 0); }, "invalid block size = 0"},
      {"negative block size", [](TBytes& B) { PutLe32(B, 4, 0xFFFFFFFF); }, "invalid block size = -1"},
      {"huge block size", [](TBytes& B) { PutLe32(B, 4, 0x7FFFFFFF); }, "invalid block size = 2147483647"},
      {"negative count", [](TBytes& B) { PutLe32(B, 12, 0xFFFFFFFE); }, "invalid block count = -2"},
      {"negative extra size", [](TBytes& B) { PutLe32(B, 23, 0xFFFFFF00); }, "invalid extra size = -256"},
      {"extra size past the end", [](TBytes& B) { PutLe32(B, 23, 0x10000000); }, "invalid extra size = 268435456"},
      {"negative compressed size", [&](TBytes& B) { PutLe32(B, B1, 0x80000000); }, "damaged block header, block = 1"},
      {"payload past the end", [&](TBytes& B) { PutLe32(B, B2, 0x7FFFFFF0); }, "damaged block header, block = 2"},
      {"uncompressed size 0", [&](TBytes& B) { PutLe32(B, B2 + 4, 0); }, "damaged block header, block = 2"},
      {"more than a block", [&](TBytes& B) { PutLe32(B, B2 + 4, kSmallBlock + 1); }, "damaged block header, block = 2"},
      {"short inner block", [&](TBytes& B) { PutLe32(B, B1 + 4, 10); }, "damaged block header, block = 1"},
      {"next offset loops back", [&](TBytes& B) { PutLe32(B, B1 + 12, B1); }, "damaged block header, block = 1"},
      {"next offset into the payload", [&](TBytes& B) { PutLe32(B, 128 + 12, 150); }, "damaged block header, block = 0"},
      {"next offset past the end", [&](TBytes& B) { PutLe32(B, B1 + 12, 0xFFFFFFF0); },
       "damaged block header, block = 1"},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.What);
    TBytes B = Good;
    C.Damage(B);
    EXPECT_EQ(ErrorText([&] { Open(B); }), Where + C.Text);
  }
  // A count far beyond the chain ends where the stored file does, without a loop per count.
  TBytes B = Good;
  PutLe32(B, 12, 0x7FFFFFFF);
  // A count that is too high is not an error by itself: the chain ends with the file after four
  // blocks.
  TStreamPtr S = Open(B, true);
  EXPECT_EQ(S->BlockCount(), 4);

  EXPECT_EQ(ErrorText([] { TSFSAdvancedFileStream(nullptr, 1, 1, true); }),
            "TSFSAdvancedFileStream.Create - SingleFileSystem = nil.");
}

// Keeps only the pages written to, so a test can place a block near the 4 GiB offset limit.
class TSparseStream final : public TStream {
 public:
  // Changes the reported size alone. Pages stay as they are, and Read stops at FSize.
  void SetSize(int64_t NewSize) override { FSize = NewSize; }
  int32_t Read(void* Buffer, int32_t Count) override {
    // The clamp gives 0 when the position lies past the end, where the difference is negative.
    int32_t N = int32_t(std::clamp<int64_t>(FSize - FPosition, 0, Count));
    for (int32_t I = 0; I < N; ++I) static_cast<uint8_t*>(Buffer)[I] = At(FPosition + I);
    FPosition += N;
    return N;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    for (int32_t I = 0; I < Count; ++I) At(FPosition + I) = static_cast<const uint8_t*>(Buffer)[I];
    FPosition += Count;
    FSize = std::max(FSize, FPosition);
    // Counts calls and not bytes. The test compares it before and after a refused operation to
    // show that nothing was written.
    ++FWrites;
    return Count;
  }
  int64_t Seek(int64_t Offset, uint16_t Origin) override {
    FPosition = (Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize) + Offset;
    return FPosition;
  }
  int FWrites = 0;

 private:
  // Creates a zero-filled page on first touch, by a read as well as by a write, so untouched
  // ranges read as zeros. Position 0xFFFFFE00 falls in page 1048575 at index 3584.
  uint8_t& At(int64_t P) {
    auto& Page = FPages[P / 4096];
    if (Page.empty()) Page.resize(4096);
    return Page[P % 4096];
  }
  std::map<int64_t, TBytes> FPages;
  int64_t FSize = 0, FPosition = 0;
};

TEST(AdvancedFileStream, StoredOffsetsPast4GiBAreRefused) {
  // Block 0 at 128 links to block 1 just below 4 GiB; block 1 is noise, so a third cannot fit.
  TBytes Content = Text(kSmallBlock);
  const TBytes Tail = Noise(kSmallBlock, 5);
  Content.insert(Content.end(), Tail.begin(), Tail.end());
  const TBytes Built = BuildFile(kSmallBlock, Content);
  const TStoredFile F = Parse(Built);
  // Leaves 512 bytes below 4 GiB. Block 1 uses more than half of them with its header and barely
  // compressible payload.
  const uint32_t Start = 0xFFFFFE00;
  auto Sparse = std::make_unique<TSparseStream>();
  TBytes Front(Built.begin(), Built.begin() + F.Blocks[1].Offset);
  // Replaces block 0's link, so the chain jumps across almost 4 GiB of empty space.
  PutLe32(Front, 128 + 12, Start);
  Sparse->WriteBuffer(Front.data(), int32_t(Front.size()));
  TBytes Block(Built.begin() + F.Blocks[1].Offset, Built.end());
  PutLe32(Block, 12, Start + uint32_t(Block.size()));
  Sparse->Seek(Start, soBeginning);
  Sparse->WriteBuffer(Block.data(), int32_t(Block.size()));
  // Taken before ownership moves into S, and usable as long as S lives.
  TSparseStream* Inner = Sparse.get();

  TSFSAdvancedFileStream S(std::move(Sparse), 0, 0, false);
  ASSERT_EQ(S.BlockCount(), 2);
  // Read after opening, so writes made while building the file or opening it do not count.
  const int Writes = Inner->FWrites;
  const TBytes More = Noise(kSmallBlock, 6);
  S.Seek(0, soEnd);
  EXPECT_EQ(ErrorText([&] { S.Write(More.data(), kSmallBlock); }),
            "TSFSAdvancedFileStream.Write - compressed file would pass 4 GiB of stored bytes.");
  EXPECT_EQ(Inner->FWrites, Writes);
  EXPECT_EQ(S.GetSize(), 2 * kSmallBlock);
  EXPECT_EQ(S.BlockCount(), 2);
  TBytes Back(2 * kSmallBlock);
  S.Seek(0, soBeginning);
  S.ReadBuffer(Back.data(), 2 * kSmallBlock);
  EXPECT_EQ(Back, Content);

  // Growing to a size no 32-bit layout can hold fails before any block is written.
  EXPECT_EQ(ErrorText([&] { S.SetSize(int64_t{1} << 40); }),
            "TSFSAdvancedFileStream.SetSize - compressed file would pass 4 GiB of stored bytes.");
  EXPECT_EQ(Inner->FWrites, Writes);
}

TEST(AdvancedFileStream, LoadFromStreamFillsOneBlockPerChunkAndReportsProgress) {
  TPoolThreads OneThread(1);  // more threads take more blocks per chunk
  TStreamPtr S = Open(BuildFile(kSmallBlock, Text(1000)));
  S->Seek(17, soBeginning);
  const TBytes Source = Text(2 * kSmallBlock + 128, 21);
  TMemoryStream Src{TBytes(Source)};
  Src.Seek(33, soBeginning);
  std::vector<double> Reports;
  S->OnProgress = [&](TStream*, double P) { Reports.push_back(P); };
  S->LoadFromStream(Src);
  // The source has 640 bytes, loaded as 256, 256 and 128, which gives 40, 80 and 100 percent. The
  // first 0 and the second 100 mark the start and the end of the load.
  EXPECT_EQ(Reports, (std::vector<double>{0, 40, 80, 100, 100}));
  EXPECT_EQ(S->Seek(0, soCurrent), 17);
  // All of the source is loaded although it stood at 33, and both streams get their positions
  // back.
  EXPECT_EQ(Src.Seek(0, soCurrent), 33);
  ExpectStoredContents(Stored(*S), Source);

  // From a disk file, into a real-size method 7 stream.
  char Path[] = "/tmp/sfs-advanced-XXXXXX";
  // mkstemp writes the chosen name into Path, which is why Path is a writable array.
  const int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  const TBytes DiskBytes = Text(0x80000 + 300, 8);
  ASSERT_EQ(write(Fd, DiskBytes.data(), DiskBytes.size()), ssize_t(DiskBytes.size()));
  close(Fd);
  S = Create(7);
  S->SuppressProgress = true;
  Reports.clear();
  S->OnProgress = [&](TStream*, double P) { Reports.push_back(P); };
  S->LoadFromFile(Path);
  std::remove(Path);
  // Two chunks again give a start, two steps and an end. These reports arrive although
  // SuppressProgress is set, so the flag does not silence a load.
  EXPECT_EQ(Reports.size(), 4u);
  EXPECT_EQ(Parse(Stored(*S)).BlockCount, 2);
  ExpectStoredContents(Stored(*S), DiskBytes);
}

// ---- Blocks on several threads ----

TEST(AdvancedFileStream, ThreadsStoreTheBytesOfOneThreadForEveryMethod) {
  // Small blocks keep the slow methods quick; a write of many whole blocks
  // is compressed on the pool, the partial ones around it in the caller.
  const TBytes Content = Text(9 * kSmallBlock + 100, 5);
  // Stored bytes must not depend on the number of threads. The check runs methods 1 to 9 with one
  // thread and with three, for both writing and loading.
  for (uint8_t Method = 1; Method < 10; ++Method) {
    SCOPED_TRACE(int(Method));
    // Changing the method byte is valid because this file has no blocks yet that were packed with
    // method 1.
    TBytes Empty = BuildFile(kSmallBlock, {});
    Empty[20] = Method;
    auto Write = [&](int32_t Threads) {
      TPoolThreads Pool(Threads);
      TStreamPtr S = Open(Empty);
      S->WriteBuffer(Content.data(), int32_t(Content.size()));
      S->Seek(kSmallBlock / 2, soBeginning);
      // Covers bytes 128 to 1407: the second half of block 0, blocks 1 to 4 whole, and the first
      // half of block 5.
      S->WriteBuffer(Content.data(), 5 * kSmallBlock);  // starts and ends inside blocks
      TMemoryStream Src{TBytes(Content)};
      TStreamPtr L = Open(Empty);
      L->LoadFromStream(Src);
      // The pair holds copies, which is needed because both streams are destroyed on return.
      return std::make_pair(Stored(*S), Stored(*L));
    };
    const auto One = Write(1);
    const auto Three = Write(3);
    EXPECT_EQ(One.first, Three.first);
    EXPECT_EQ(One.second, Three.second);
    TStreamPtr Back = Open(One.second);
    EXPECT_EQ(ReadAll(*Back), Content);
  }
}

// Every block differs from the others, so a block put in another's place by
// the threads reads back wrong (equal blocks would hide it); read back on one
// thread, from the stored bytes alone.
TEST(AdvancedFileStream, BlocksCompressedOnThreadsReadBackInTheirOwnPlaces) {
  TBytes Content(40 * kSmallBlock + 50);
  // The block number times 7 sets blocks apart, and the remainder by 13 varies the bytes inside
  // them. Block 1 starts with 7 + 256 % 13 = 16.
  for (size_t I = 0; I < Content.size(); ++I) Content[I] = uint8_t(I / kSmallBlock * 7 + I % 13);
  TBytes Rewrite = Content;
  // Flipping the same bits everywhere keeps blocks that differed different.
  for (uint8_t& B : Rewrite) B = uint8_t(B ^ 0x55);
  for (uint8_t Method : {2, 8}) {
    SCOPED_TRACE(int(Method));
    TBytes Empty = BuildFile(kSmallBlock, {});
    Empty[20] = Method;
    TBytes Written, Loaded;
    TBytes Expected = Content;
    {
      // The inner scope ends the four-thread setting and both streams before anything is read
      // back, so the checks rest on the copied bytes.
      TPoolThreads Pool(4);
      TStreamPtr S = Open(Empty);
      S->WriteBuffer(Content.data(), int32_t(Content.size()));
      // Whole blocks in the middle again, starting and ending inside blocks.
      S->Seek(3 * kSmallBlock + 10, soBeginning);
      // Runs from 778 to 8457: blocks 4 to 32 are replaced whole, while blocks 3 and 33 keep part
      // of their old contents.
      S->WriteBuffer(Rewrite.data(), 30 * kSmallBlock);
      std::copy(Rewrite.begin(), Rewrite.begin() + 30 * kSmallBlock, Expected.begin() + 3 * kSmallBlock + 10);
      Written = Stored(*S);
      TMemoryStream Src{TBytes(Content)};
      TStreamPtr L = Open(Empty);
      L->LoadFromStream(Src);
      Loaded = Stored(*L);
    }
    TPoolThreads One(1);
    EXPECT_EQ(ReadAll(*Open(Written)), Expected);
    EXPECT_EQ(ReadAll(*Open(Loaded)), Content);
  }
}

// Claims more bytes than it holds, as a disk file cut short during a read does.
class TShortSource final : public TStream {
 public:
  TShortSource(TBytes Bytes, int64_t Claimed) : FBytes(std::move(Bytes)), FClaimed(Claimed) {}
  // Reports the claimed size, so a loader plans for more bytes than Read can deliver.
  int64_t GetSize() override { return FClaimed; }
  void SetSize(int64_t) override {}
  int32_t Read(void* Buffer, int32_t Count) override {
    // Never returns more than is really held, and gives 0 once the position is past it.
    const auto N = int32_t(std::clamp<int64_t>(int64_t(FBytes.size()) - FPosition, 0, Count));
    std::memcpy(Buffer, FBytes.data() + FPosition, size_t(N));
    FPosition += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, uint16_t Origin) override {
    FPosition = (Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FClaimed) + Offset;
    return FPosition;
  }

 private:
  TBytes FBytes;
  int64_t FClaimed;
  int64_t FPosition = 0;
};

TEST(AdvancedFileStream, ALoadOnThreadsThatFailsKeepsWholeBlocksAndLeavesThePoolWorking) {
  TPoolThreads Pool(3);
  const TBytes Content = Text(12 * kSmallBlock + 7, 4);
  TBytes Empty = BuildFile(kSmallBlock, {});
  Empty[20] = 2;
  TStreamPtr S = Open(Empty);
  // Claims 3079 bytes but holds 1797, which is seven whole blocks and five bytes, so the load
  // fails while filling the eighth.
  TShortSource Short(TBytes(Content.begin(), Content.begin() + 7 * kSmallBlock + 5), int64_t(Content.size()));
  EXPECT_EQ(ErrorText([&] { S->LoadFromStream(Short); }), "Stream read error");
  // Whatever had been written in order before the failure reads back as it was.
  const TBytes Back = ReadAll(*S);
  EXPECT_EQ(Back.size() % kSmallBlock, 0u);
  // How many of the seven blocks were stored depends on how the load was split into chunks, so
  // this sets an upper limit and no exact number.
  EXPECT_LE(Back.size(), 7u * kSmallBlock);
  EXPECT_TRUE(std::equal(Back.begin(), Back.end(), Content.begin()));
  EXPECT_EQ(ReadAll(*Open(Stored(*S))), Back);

  std::vector<double> Reports;
  S->OnProgress = [&](TStream*, double P) { Reports.push_back(P); };
  TMemoryStream Good{TBytes(Content)};
  // Uses the same stream and pool again: a failed load must leave no pending work that would
  // disturb this one.
  S->LoadFromStream(Good);
  EXPECT_EQ(ReadAll(*Open(Stored(*S))), Content);
  ASSERT_FALSE(Reports.empty());
  EXPECT_TRUE(std::is_sorted(Reports.begin(), Reports.end()));
  EXPECT_EQ(Reports.back(), 100);
}

TEST(AdvancedFileStream, ReadingAheadOnThreadsRaisesOnlyAtTheDamagedBlock) {
  TPoolThreads Pool(3);
  const TBytes Content = Text(8 * kSmallBlock + 10, 9);
  const TBytes Good = BuildFile(kSmallBlock, Content);
  TStreamPtr S = Open(Good);
  // Forward reads of a few bytes each decode ahead; what they return is the file.
  TBytes Got;
  uint8_t Buf[100];
  // Read returns 0 at the end, which stops the loop. The 2058 bytes arrive in 21 reads, the last
  // of 58 bytes, and many of them cross block borders.
  for (int32_t N; (N = S->Read(Buf, sizeof Buf)) > 0;) Got.insert(Got.end(), Buf, Buf + N);
  EXPECT_EQ(Got, Content);

  TBytes Bad = Good;
  Bad[Parse(Good).Blocks[5].Offset + 8] ^= 1;  // block 5's checksum
  S = Open(Bad);
  TBytes Front(5 * kSmallBlock);
  // Ends exactly where block 5 begins, so it must succeed even if block 5 has been decoded ahead
  // and found damaged. The error belongs to the next read, which really needs that block.
  ASSERT_EQ(S->Read(Front.data(), int32_t(Front.size())), int32_t(Front.size()));
  EXPECT_TRUE(std::equal(Front.begin(), Front.end(), Content.begin()));
  EXPECT_EQ(ErrorText([&] { S->Read(Buf, 1); }), "TSFSAdvancedFileStream.LoadBlock - decompression crc error.");
  // Blocks after it still read.
  S->Seek(6 * kSmallBlock, soBeginning);
  ASSERT_EQ(S->Read(Buf, 10), 10);
  EXPECT_TRUE(std::equal(Buf, Buf + 10, Content.begin() + 6 * kSmallBlock));
}

}  // namespace
}  // namespace sfs
