/*
 * Checks a stream that is split over a chain of part files, each starting with a 280-byte header
 * that holds a signature, the largest part size and the name of the next part. Tests create chains
 * through TSFSHugeFile or write the bytes by hand, then compare the raw files on disk and the data
 * read back, often through a second object that knows just what the files say. With the usual part
 * size of 380 a part carries 100 data bytes, so 250 bytes become parts of 100, 100 and 50. The
 * last tests swap in part files that fail on demand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/Exception.h"
#include "sfs/files/PartHeader.h"
#include "sfs/files/SFSHugeFile.h"
#include "support/ErrorText.h"
#include "support/FaultSweep.h"
#include "support/FaultyFile.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;

// Built by hand from the layout table, not by the code under test.
TBytes PartHeaderBytes(int64_t MaxPartSize, std::string_view Next = "") {
  // Offsets 0 to 7 hold the signature, 8 to 15 the size and 16 to 276 the name; the last three
  // bytes stay zero. Starting from zeros also terminates a name shorter than 261 bytes.
  TBytes B(280, 0);
  std::memcpy(B.data(), "AAMVHFSS", 8);
  // The lowest byte comes first: 380 is 0x17C, so offsets 8 and 9 hold 7C 01 and the next six hold
  // zero.
  for (int I = 0; I < 8; ++I) B[8 + I] = static_cast<uint8_t>(static_cast<uint64_t>(MaxPartSize) >> (8 * I));
  std::memcpy(B.data() + 16, Next.data(), std::min<size_t>(Next.size(), 261));
  return B;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes Out;
  for (const TBytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

TBytes Pattern(size_t N, uint8_t Seed = 1) {
  TBytes V(N);
  // I * 13 alone would repeat every 256 bytes; I / 256 shifts each further block. A different Seed
  // lets overwritten bytes be told from the old ones.
  for (size_t I = 0; I < N; ++I) V[I] = static_cast<uint8_t>(Seed + I * 13 + I / 256);
  return V;
}

// Logical data that starts like a container, as the prefix scan expects.
TBytes ContainerData(size_t N) {
  TBytes V = Pattern(N);
  std::memcpy(V.data(), "AASFSSGN", std::min<size_t>(N, 8));
  return V;
}

class HugeFileTest : public TTempDirTest {
 protected:
  // Later parts are expected under this path with a number appended, from 1 on. A test may point
  // it elsewhere, but must do so before calling Make, which hands the path to the object.
  std::string FPath = FTemp.File("c.sfs");

  // Builds the object without opening it. MaxPartSize counts when a chain is created; on opening,
  // the size stored in the header replaces it. The default 380 is also the smallest size accepted:
  // the 280-byte header and 100 data bytes.
  std::unique_ptr<TSFSHugeFile> Make(int64_t MaxPartSize = 380, bool ReadOnly = false, bool UseMemory = false,
                                     TPartFileFactory Factory = DefaultPartFile) {
    return std::make_unique<TSFSHugeFile>(FPath, ReadOnly, false, UseMemory, MaxPartSize, std::move(Factory));
  }
  // A new chain holding Data, closed again.
  void WriteChain(const TBytes& Data, int64_t MaxPartSize = 380) {
    auto H = Make(MaxPartSize);
    ASSERT_TRUE(H->Open(true, false));
    H->WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
  }
  // ReadBuffer raises on a short read, so a partly filled buffer is never returned as data. The
  // position is left at the end of the stream, which callers may build on to append.
  TBytes ReadAll(TSFSHugeFile& H) {
    TBytes Out(static_cast<size_t>(H.GetSize()));
    H.SetPosition(0);
    H.ReadBuffer(Out.data(), static_cast<int32_t>(Out.size()));
    return Out;
  }
};

TEST(PartHeader, BytesAndNextNames) {
  uint8_t Bytes[kPartHeaderSize];
  // The filler would show through at any byte the encoder leaves unset, including the unused ones
  // after the name.
  std::memset(Bytes, 0xEE, sizeof Bytes);
  // All eight bytes of this size differ, so a wrong byte order cannot pass.
  EncodePartHeader(MakePartHeader(0x0102030405060708LL, "c.sfs1"), Bytes);
  EXPECT_EQ(TBytes(Bytes, Bytes + 280), PartHeaderBytes(0x0102030405060708LL, "c.sfs1"));

  struct Case {
    TBytes Field;  // the first bytes of the next-part field; the rest stays as filled
    uint8_t Fill;
    TNextPart Expected;
  };
  auto Text = [](std::string_view S) { return TBytes(S.begin(), S.end()); };
  const Case Cases[] = {
      {{}, 0, TNextPart::None},
      {Text("c.sfs1"), 0, TNextPart::Named},
      {Text("..\0x"), 0, TNextPart::Damaged},
      {Text("."), 0, TNextPart::Damaged},
      {Text("../victim"), 0, TNextPart::Damaged},
      {Text("sub/x"), 0, TNextPart::Damaged},
      {Text("a\\b"), 0, TNextPart::Damaged},
      {Text("/etc/passwd"), 0, TNextPart::Damaged},
      {{}, 'a', TNextPart::Damaged},  // 261 letters, no terminator
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Field.begin(), C.Field.end()));
    TBytes Raw = PartHeaderBytes(380);
    // Fills just the name field, offsets 16 to 276. Signature and size stay valid, so the name
    // alone decides the result.
    std::fill(Raw.begin() + 16, Raw.begin() + 277, C.Fill);
    std::copy(C.Field.begin(), C.Field.end(), Raw.begin() + 16);
    TPartHeader H;
    ASSERT_TRUE(DecodePartHeader(Raw, H));
    EXPECT_TRUE(HasPartSignature(H));
    EXPECT_EQ(H.MaxPartSize, 380);
    // A marker that shows whether a rejected name leaks into the caller's string.
    std::string Name = "unchanged";
    EXPECT_EQ(GetNextPartName(H, Name), C.Expected);
    if (C.Expected == TNextPart::Named) {
      EXPECT_EQ(Name, "c.sfs1");
    }
    if (C.Expected == TNextPart::Damaged) {
      EXPECT_EQ(Name, "unchanged");
    }
  }
  TPartHeader H;
  // 279 bytes are one short of a header.
  EXPECT_FALSE(DecodePartHeader(TBytes(279), H));
}

TEST_F(HugeFileTest, ThreePartsFor250Bytes) {
  const TBytes Data = Pattern(250);
  WriteChain(Data);
  // The expected bytes come from the helpers above, so a mistake made alike in writing and reading
  // cannot cancel itself out here.
  EXPECT_EQ(ReadFileBytes(FPath), Concat({PartHeaderBytes(380, "c.sfs1"), TBytes(Data.begin(), Data.begin() + 100)}));
  EXPECT_EQ(ReadFileBytes(FPath + "1"),
            Concat({PartHeaderBytes(380, "c.sfs2"), TBytes(Data.begin() + 100, Data.begin() + 200)}));
  EXPECT_EQ(ReadFileBytes(FPath + "2"), Concat({PartHeaderBytes(380), TBytes(Data.begin() + 200, Data.end())}));
  EXPECT_FALSE(PathExists(FPath + "3"));

  auto H = Make(-1);  // the stored size rules when opening
  ASSERT_TRUE(H->Open(false, false));
  EXPECT_EQ(H->MaxPartSize(), 380);
  EXPECT_EQ(H->PartCount(), 3u);
  EXPECT_EQ(H->GetSize(), 250);
  EXPECT_EQ(ReadAll(*H), Data);
}

TEST_F(HugeFileTest, ForeignNumberedFileIsSkipped) {
  const TBytes Foreign = Pattern(7, 99);
  // Takes the name that the second part would get. The chain has to move on to the next number and
  // leave these 7 bytes alone.
  WriteFileBytes(FPath + "1", Foreign);
  const TBytes Data = Pattern(250);
  WriteChain(Data);
  EXPECT_EQ(ReadFileBytes(FPath + "1"), Foreign);
  const TBytes Part0 = ReadFileBytes(FPath);
  // Offset 16 is where the name starts. Part 0 must store c.sfs2, because opening follows the
  // stored names; the chain then runs c.sfs, c.sfs2, c.sfs3.
  EXPECT_EQ(TBytes(Part0.begin() + 16, Part0.begin() + 23), TBytes({'c', '.', 's', 'f', 's', '2', 0}));
  EXPECT_EQ(FileSizeOnDisk(FPath + "2"), 380);
  EXPECT_EQ(FileSizeOnDisk(FPath + "3"), 330);

  auto H = Make();
  ASSERT_TRUE(H->Open(false, false));
  EXPECT_EQ(ReadAll(*H), Data);
}

TEST_F(HugeFileTest, TransfersAcrossPartBoundaries) {
  // Model is the stream as it should be after each row. Rows build on each other, so a write that
  // damages a neighbouring part shows up in a later read or in the final comparison.
  TBytes Model = Pattern(250);
  WriteChain(Model);
  auto H = Make();
  ASSERT_TRUE(H->Open(false, false));
  struct Case {
    int64_t Position;
    int32_t Count;
    bool Write;
  };
  // Parts meet at 100 and 200. 95 + 110 touches all three parts, 199 + 2 puts one byte on each
  // side of a border, and the last write takes the stream from 250 to 270 bytes.
  const Case Cases[] = {
      {90, 20, false}, {95, 110, false}, {0, 250, false}, {240, 20, false},  // short at the end
      {95, 10, true},  {199, 2, true},   {0, 100, true},  {240, 30, true},   // grows the stream
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Position << "+" << C.Count << (C.Write ? " write" : " read"));
    H->SetPosition(C.Position);
    if (C.Write) {
      TBytes Out = Pattern(static_cast<size_t>(C.Count), static_cast<uint8_t>(C.Position));
      EXPECT_EQ(H->Write(Out.data(), C.Count), C.Count);
      if (Model.size() < static_cast<size_t>(C.Position + C.Count)) Model.resize(static_cast<size_t>(C.Position + C.Count));
      std::copy(Out.begin(), Out.end(), Model.begin() + C.Position);
    } else {
      TBytes In(static_cast<size_t>(C.Count), 0xEE);
      // Reading 20 at 240 of 250 bytes yields 10.
      int32_t Expected = static_cast<int32_t>(std::min<int64_t>(C.Count, H->GetSize() - C.Position));
      EXPECT_EQ(H->Read(In.data(), C.Count), Expected);
      EXPECT_TRUE(std::equal(In.begin(), In.begin() + Expected, Model.begin() + C.Position));
    }
    EXPECT_EQ(H->GetPosition(), C.Position + std::min<int64_t>(C.Count, static_cast<int64_t>(Model.size()) - C.Position));
  }
  // A transfer ending exactly at a part's end continues at the next part's data.
  H->SetPosition(0);
  TBytes A(100), B(100);
  H->ReadBuffer(A.data(), 100);
  H->ReadBuffer(B.data(), 100);
  EXPECT_TRUE(std::equal(B.begin(), B.end(), Model.begin() + 100));
  EXPECT_EQ(ReadAll(*H), Model);
  H->Close();
  // A fresh object has nothing but the files to go by, so this shows that the growth reached the
  // disk.
  auto Again = Make();
  ASSERT_TRUE(Again->Open(false, false));
  EXPECT_EQ(ReadAll(*Again), Model);
}

TEST_F(HugeFileTest, SetSizeToTheSizeAtAPartsEndTouchesNoFile) {
  WriteChain(Pattern(200));  // exactly two full parts
  const TBytes First = ReadFileBytes(FPath), Second = ReadFileBytes(FPath + "1");
  auto H = Make();
  ASSERT_TRUE(H->Open(false, false));
  // Moves away from the end, so that the position 200 checked below is the work of SetSize.
  H->SetPosition(7);
  // Offset 200 is the end of part 1 and would also be the start of a part 2. The call must neither
  // create that part nor write its name into the header of part 1.
  H->SetSize(200);
  EXPECT_EQ(H->GetSize(), 200);
  EXPECT_EQ(H->GetPosition(), 200);
  H->Close();
  EXPECT_EQ(FileSizeOnDisk(FPath + "2"), -1);
  EXPECT_EQ(ReadFileBytes(FPath), First);
  EXPECT_EQ(ReadFileBytes(FPath + "1"), Second);
}

TEST_F(HugeFileTest, SetSizeCutsAndGrowsTheChain) {
  struct Case {
    int64_t NewSize;
    std::vector<int64_t> PartSizes;
  };
  // Part sizes include the header: 150 data bytes are 100 + 50 and give 380 and 330, while 420 are
  // four full parts and 20 bytes, the last file being 300 long.
  const Case Cases[] = {
      {50, {330}},                  // inside part 0: every other part goes
      {100, {380, 280}},            // exactly at a part's end
      {150, {380, 330}},
      {250, {380, 380, 330}},       // unchanged
      {420, {380, 380, 380, 380, 300}},  // grown with zeros
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.NewSize);
    const TBytes Data = Pattern(250);
    WriteChain(Data);
    auto H = Make();
    ASSERT_TRUE(H->Open(false, false));
    H->SetSize(C.NewSize);
    EXPECT_EQ(H->GetSize(), C.NewSize);
    EXPECT_EQ(H->GetPosition(), C.NewSize);
    // Looks past the longest chain of five parts, so a part that should have been deleted is
    // noticed; -1 stands for a file that does not exist.
    for (size_t I = 0; I < 6; ++I) {
      std::string Name = I == 0 ? FPath : FPath + std::to_string(I);
      EXPECT_EQ(FileSizeOnDisk(Name), I < C.PartSizes.size() ? C.PartSizes[I] : -1) << Name;
    }
    // The new last part names no successor.
    std::string Last = C.PartSizes.size() == 1 ? FPath : FPath + std::to_string(C.PartSizes.size() - 1);
    TBytes LastBytes = ReadFileBytes(Last);
    // Covers the name field and the three bytes after it. A name left here would make the chain
    // look damaged at the next open, as the named part is gone.
    EXPECT_TRUE(std::all_of(LastBytes.begin() + 16, LastBytes.begin() + 280, [](uint8_t B) { return B == 0; }));
    H->Close();

    TBytes Expected = Data;
    // Does both jobs of the table: it drops the tail when cutting and appends zeros when growing.
    Expected.resize(static_cast<size_t>(C.NewSize), 0);
    auto Again = Make();
    ASSERT_TRUE(Again->Open(false, false));
    EXPECT_EQ(ReadAll(*Again), Expected);
    Again->Close();
    auto Reset = Make();
    ASSERT_TRUE(Reset->Open(true, false));  // deletes the chain for the next row
  }
}

TEST_F(HugeFileTest, SeekAndReadLimits) {
  const TBytes Data = Pattern(250);
  WriteChain(Data);
  auto H = Make();
  ASSERT_TRUE(H->Open(false, false));
  // Here a seek before the beginning raises, where the disk and memory files return -1.
  EXPECT_EQ(ErrorText([&] { H->Seek(-1, soBeginning); }), "TSFSHugeFile.Seek - Offset < 0 from file beginning.");
  EXPECT_EQ(H->Seek(-1, soEnd), 249);
  uint8_t B = 0;
  EXPECT_EQ(H->Read(&B, 1), 1);
  EXPECT_EQ(B, Data[249]);
  EXPECT_EQ(H->Read(&B, 1), 0) << "at the end, not beyond it";
  // The last read left the position at 250, where reading gives 0 bytes. One step further, at 251,
  // the same read raises.
  H->Seek(1, soCurrent);
  EXPECT_EQ(ErrorText([&] { H->Read(&B, 1); }), "TSFSHugeFile.Read - Stream read error.");
  H->SetPosition(0);
  TBytes Big(300);
  EXPECT_EQ(ErrorText([&] { H->ReadBuffer(Big.data(), 300); }), "TSFSHugeFile.ReadBuffer - Stream read error");
  // From the end the range is not checked: 250 - 300 leaves the position at -50, and the error
  // comes with the next transfer. Read raises there, Write returns 0.
  H->Seek(-300, soEnd);
  EXPECT_EQ(ErrorText([&] { H->Read(&B, 1); }), "TSFSHugeFile.Read - Stream read error.");
  EXPECT_EQ(H->Write(&B, 1), 0) << "a negative position takes no data";

  // Writing beyond the end fills the gap with zeros.
  H->SetPosition(260);
  B = 0x77;
  EXPECT_EQ(H->Write(&B, 1), 1);
  EXPECT_EQ(H->GetSize(), 261);
  TBytes All = ReadAll(*H);
  // The stream ended at 250 and the byte went to 260, so offsets 250 to 259 are the gap.
  EXPECT_EQ(TBytes(All.begin() + 250, All.end()), TBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}));
}

TEST_F(HugeFileTest, PrefixScan) {
  struct Case {
    size_t Prefix;
    bool Found;
  };
  // The scan reads chunks of 65535 bytes. 288 is the 280-byte header plus the eight bytes AASFSSGN
  // that confirm a container behind it, so the third row fits its chunk to the byte. With 65532
  // only three letters of the mark lie before the border, and the container is not found.
  const Case Cases[] = {
      {1, true},
      {1000, true},
      {65535 - 288, true},  // the confirming bytes end at the chunk's end
      {65000, true},        // the mark is in chunk 0, the header runs into chunk 1
      {65531, true},        // "AAMV" is the last four bytes of chunk 0
      {65532, false},       // "AAMV" straddles the chunk boundary
      {65535, true},        // first bytes of chunk 1
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Prefix);
    TBytes Prefix(C.Prefix, 'x');
    // A decoy: the mark and even the part signature, but no container after it.
    if (C.Prefix > 600) std::memcpy(Prefix.data() + 100, PartHeaderBytes(380).data(), 280);
    const TBytes Data = ContainerData(70);
    const int64_t Max = 1 << 20;  // a lone part may be shorter than the largest size
    WriteFileBytes(FPath, Concat({Prefix, PartHeaderBytes(Max), Data}));
    auto H = Make();
    EXPECT_EQ(H->Open(false, false), C.Found);
    if (!C.Found) continue;
    // The prefix is the offset of the header in the file. Logical position 0 lies 280 bytes after
    // it, so callers never see the prefix as data.
    EXPECT_EQ(H->Prefix(), static_cast<int64_t>(C.Prefix));
    EXPECT_EQ(H->GetSize(), 70);
    EXPECT_EQ(ReadAll(*H), Data);
  }
}

TEST_F(HugeFileTest, PrefixShiftsTheFirstPartOnly) {
  const TBytes Prefix = Pattern(30, 200);
  const TBytes Data = ContainerData(70);  // part 0 is full: 30 + 280 + 70 = 380
  WriteFileBytes(FPath, Concat({Prefix, PartHeaderBytes(380), Data}));
  auto H = Make();
  ASSERT_TRUE(H->Open(false, false));
  ASSERT_EQ(H->Prefix(), 30);
  const TBytes More = Pattern(150, 9);
  H->SetPosition(70);
  // The prefix counts towards the 380 bytes of part 0, which therefore takes nothing more: 100
  // bytes go to c.sfs1 and 50 to c.sfs2. Leaving the prefix out of the sum would put 30 bytes into
  // part 0.
  H->WriteBuffer(More.data(), 150);
  H->Close();

  TBytes Part0 = ReadFileBytes(FPath);
  EXPECT_EQ(TBytes(Part0.begin(), Part0.begin() + 30), Prefix);
  // The header is rewritten in place at offset 30 to name the new part, so the 30 bytes before it
  // must come through unchanged. The later parts have their header at offset 0.
  EXPECT_EQ(TBytes(Part0.begin() + 30, Part0.begin() + 310), PartHeaderBytes(380, "c.sfs1"));
  EXPECT_EQ(ReadFileBytes(FPath + "1"),
            Concat({PartHeaderBytes(380, "c.sfs2"), TBytes(More.begin(), More.begin() + 100)}));
  EXPECT_EQ(ReadFileBytes(FPath + "2"), Concat({PartHeaderBytes(380), TBytes(More.begin() + 100, More.end())}));

  auto Again = Make();
  ASSERT_TRUE(Again->Open(false, false));
  EXPECT_EQ(ReadAll(*Again), Concat({Data, More}));
}

TEST_F(HugeFileTest, DamagedChainsAreCut) {
  // The container lives in a folder of its own; hostile names aim next to it and below it.
  const std::string Folder = FTemp.File("box");
  const std::string Sub = Folder + "/sub";
  ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Sub.c_str(), 0755), 0);
  FPath = Folder + "/c.sfs";
  const std::string Victim = FTemp.File("victim");
  // On POSIX systems a backslash is an ordinary character, so this is a real file right beside the
  // container. A name with a backslash must be refused all the same.
  const std::string Backslashed = Folder + "/sub\\x";
  const TBytes Full = Pattern(100), Short = Pattern(40);
  struct Case {
    const char* Name;
    TBytes Part0, Part1, Part2;  // empty: no such file
    size_t PartsOpened;          // 0: the open fails even with a partial chain
  };
  TBytes NoSignature = PartHeaderBytes(380);
  NoSignature[3] = 'X';
  const TBytes CutHeader(279, 'A');
  TBytes Unterminated = PartHeaderBytes(380);
  std::fill(Unterminated.begin() + 16, Unterminated.begin() + 277, 'a');
  // PartsOpened counts the parts before the chain breaks. In the first row part 1 holds 40 of its
  // 100 bytes yet names a successor; only a last part may be short, so the chain ends after two.
  // In the cycles the name leads to a part already in the chain, and following it would never end.
  const Case Cases[] = {
      {"short part names a successor", Concat({PartHeaderBytes(380, "c.sfs1"), Full}),
       Concat({PartHeaderBytes(380, "c.sfs2"), Short}), Concat({PartHeaderBytes(380), Short}), 2},
      {"missing part", Concat({PartHeaderBytes(380, "c.sfs1"), Full}),
       Concat({PartHeaderBytes(380, "c.sfs2"), Full}), {}, 2},
      {"part without signature", Concat({PartHeaderBytes(380, "c.sfs1"), Full}), Concat({NoSignature, Short}), {}, 1},
      {"unterminated name", Concat({Unterminated, Full}), {}, {}, 1},
      {"parent folder", Concat({PartHeaderBytes(380, "../victim"), Full}), {}, {}, 1},
      {"separator", Concat({PartHeaderBytes(380, "sub/x"), Full}), {}, {}, 1},
      {"backslash", Concat({PartHeaderBytes(380, "sub\\x"), Full}), {}, {}, 1},
      {"dot dot", Concat({PartHeaderBytes(380, ".."), Full}), {}, {}, 1},
      {"cycle to part 0", Concat({PartHeaderBytes(380, "c.sfs1"), Full}),
       Concat({PartHeaderBytes(380, "c.sfs"), Full}), {}, 2},
      {"cycle to itself", Concat({PartHeaderBytes(380, "c.sfs1"), Full}),
       Concat({PartHeaderBytes(380, "c.sfs1"), Full}), {}, 2},
      {"part size below the minimum", Concat({PartHeaderBytes(379), Full}), {}, {}, 0},
      {"part 0 shorter than its header", CutHeader, {}, {}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Written anew for each row, so that one row cannot affect the next. The file is a valid part
    // in itself: if the name ../victim were followed, nothing in its contents would stop it from
    // being opened or deleted as a part.
    WriteFileBytes(Victim, Concat({PartHeaderBytes(380), Full}));
    WriteFileBytes(Sub + "/x", Full);
    WriteFileBytes(Backslashed, Full);
    WriteFileBytes(FPath, C.Part0);
    if (!C.Part1.empty()) WriteFileBytes(FPath + "1", C.Part1);
    if (!C.Part2.empty()) WriteFileBytes(FPath + "2", C.Part2);
    {
      // The second argument of Open allows a partial chain: without it each of these rows is
      // refused as a whole, with it the sound leading parts are opened. The block ends both
      // objects before the container is created anew.
      auto Whole = Make();
      EXPECT_FALSE(Whole->Open(false, false));
      auto Partial = Make();
      EXPECT_EQ(Partial->Open(false, true), C.PartsOpened > 0);
      EXPECT_EQ(Partial->PartCount(), C.PartsOpened);
    }
    // Creating anew deletes the chain as far as it is sound, and nothing outside it.
    auto New = Make();
    ASSERT_TRUE(New->Open(true, false));
    EXPECT_EQ(ReadFileBytes(Victim), Concat({PartHeaderBytes(380), Full}));
    EXPECT_EQ(ReadFileBytes(Sub + "/x"), Full);
    EXPECT_EQ(ReadFileBytes(Backslashed), Full);
    EXPECT_TRUE(PathExists(Sub));
    // Closes the new container before the next row replaces its files. Parts behind the break were
    // not deleted by the creation, so they are removed by hand, or the next row would find them.
    New.reset();
    FileDelete(FPath + "1");
    FileDelete(FPath + "2");
  }
}

TEST_F(HugeFileTest, CreatingOverAChainDeletesItsParts) {
  WriteChain(Pattern(250));
  ASSERT_TRUE(PathExists(FPath + "2"));
  // The old parts are found through their headers, although the new part size of 1000 differs from
  // the 380 they were made with.
  auto H = Make(1000);
  ASSERT_TRUE(H->Open(true, false));
  EXPECT_FALSE(PathExists(FPath + "1"));
  EXPECT_FALSE(PathExists(FPath + "2"));
  // An empty container is a bare header of 280 bytes that names no next part.
  EXPECT_EQ(ReadFileBytes(FPath), PartHeaderBytes(1000));
  EXPECT_EQ(H->GetSize(), 0);
}

TEST_F(HugeFileTest, StateErrors) {
  // The size is checked on construction, before any file is opened.
  EXPECT_EQ(ErrorText([&] { Make(379); }), "File part size is too small. Minimal part size is 380");
  EXPECT_GE(Make(-1)->MaxPartSize(), 380);
  auto H = Make();
  EXPECT_FALSE(H->Open(false, true)) << "no file yet";
  ASSERT_TRUE(H->Open(true, false));
  EXPECT_EQ(ErrorText([&] { H->Open(false, false); }), "TSFSHugeFile.InternalOpen - File is already open.");
  // The new container consists of part 0 alone, and that part does not count as one to delete.
  EXPECT_EQ(ErrorText([&] { H->DeleteLastPartFile(); }), "TSFSHugeFile.DeleteLastPartFile - No parts to delete.");
  EXPECT_EQ(ErrorText([&] { H->SetSize(-1); }), kHugeSetSizeNegative);
  H->Close();
  EXPECT_TRUE(H->Open(false, false)) << "open again after Close";

  auto ReadOnly = Make(380, true);
  ASSERT_TRUE(ReadOnly->Open(false, false));
  uint8_t B = 1;
  // Write reports the read-only state by taking 0 bytes, SetSize by raising; the file keeps its
  // bare header in both cases.
  EXPECT_EQ(ReadOnly->Write(&B, 1), 0);
  EXPECT_EQ(ErrorText([&] { ReadOnly->SetSize(10); }), kHugeSetSizeReadOnly);
  EXPECT_EQ(FileSizeOnDisk(FPath), 280);
}

TEST_F(HugeFileTest, MemoryModeNeverWritesToDisk) {
  const TBytes Data = Pattern(250);
  WriteChain(Data);
  const TBytes Disk0 = ReadFileBytes(FPath), Disk1 = ReadFileBytes(FPath + "1");
  {
    auto H = Make(380, false, true);
    ASSERT_TRUE(H->Open(false, false));
    EXPECT_EQ(ReadAll(*H), Data);
    const TBytes More = Pattern(200, 5);
    // ReadAll left the position at 250, so this appends and the stream reaches 450 bytes. On disk
    // that would create c.sfs3, and the cut to 120 would then delete c.sfs2; the checks after the
    // block look for both effects.
    H->WriteBuffer(More.data(), 200);
    H->SetSize(120);
    H->Close();
    ASSERT_TRUE(H->Open(false, false)) << "the memory copies are reused";
    EXPECT_EQ(H->GetSize(), 120);
    EXPECT_EQ(ReadAll(*H), TBytes(Data.begin(), Data.begin() + 120));
  }
  EXPECT_EQ(ReadFileBytes(FPath), Disk0);
  EXPECT_EQ(ReadFileBytes(FPath + "1"), Disk1);
  EXPECT_TRUE(PathExists(FPath + "2"));
  EXPECT_FALSE(PathExists(FPath + "3"));
}

TEST(MaxPartSize, FileSystemTable) {
  struct Case {
    const char* Name;
    const char* Root;
    TOsGeneration Generation;
    int64_t Expected;
  };
  // The fourth argument, 123456789, comes back for FS_UDF and for no other row. FAT32 depends on
  // the generation, 2^32 - 1 against 2^31 - 1, and FAT on the drive letter in the root. The rows
  // for CDFS, HPFS and an empty name expect 0.
  const Case Cases[] = {
      {"FAT32", "/", TOsGeneration::From5, 4294967295LL},
      {"FAT32", "/", TOsGeneration::Before5, 2147483647LL},
      {"NTFS", "/", TOsGeneration::Before5, 9223372036854775806LL},
      {"FAT16", "/", TOsGeneration::From5, 2147483647LL},
      {"CDFS", "/", TOsGeneration::From5, 0},
      {"FS_UDF", "/", TOsGeneration::From5, 123456789},
      {"FAT", "A:\\", TOsGeneration::From5, 1457664},
      {"FAT", "B:\\", TOsGeneration::From5, 1457664},
      {"FAT", "C:\\", TOsGeneration::From5, 2147483647LL},
      {"", "/", TOsGeneration::From5, 0},
      {"HPFS", "/", TOsGeneration::From5, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + " " + C.Root);
    EXPECT_EQ(MaxPartSizeForFileSystem(C.Name, C.Root, C.Generation, 123456789), C.Expected);
  }
}

// At every fault position the write fails through its own channel: a false
// open, a short count or a raised text, never a full count.
TEST_F(HugeFileTest, WriteFaultsNeverReportSuccess) {
  const TBytes Data = Pattern(250);
  std::shared_ptr<TFaultPlan> Plan;
  std::unique_ptr<TSFSHugeFile> H;
  const std::vector<std::string> Seen = FaultSweep(
      100,
      [&]() -> TFaultPlan& {
        // Releases the open parts before their files are deleted. Each run starts from an empty
        // folder with a new plan, so call counts and names do not carry over. Plan lives outside
        // the lambda because the returned reference has to outlast it.
        H.reset();
        for (const char* Suffix : {"", "1", "2", "3"}) FileDelete(FPath + Suffix);
        Plan = std::make_shared<TFaultPlan>();
        H = Make(380, false, false, FaultyPartFactory(Plan));
        return *Plan;
      },
      [&] { return H->Open(true, false) && H->Write(Data.data(), 250) == 250; });
  EXPECT_TRUE(EveryFaultFailedCleanly(Seen)) << ::testing::PrintToString(Seen);
  EXPECT_GT(Seen.size(), 2u);
}

TEST_F(HugeFileTest, ReadFaultsNeverReturnWrongData) {
  const TBytes Data = Pattern(250);
  WriteChain(Data);
  std::shared_ptr<TFaultPlan> Plan;
  std::unique_ptr<TSFSHugeFile> H;
  const std::vector<std::string> Seen = FaultSweep(
      100,
      [&]() -> TFaultPlan& {
        // The chain on disk is not rebuilt between runs, since this sweep only opens and reads it.
        H.reset();
        Plan = std::make_shared<TFaultPlan>();
        Plan->Persistent = true;
        H = Make(380, false, false, FaultyPartFactory(Plan));
        return *Plan;
      },
      [&] {
        TBytes In(250);
        // Failing or reading short is acceptable under a fault. What must not happen is a full
        // count with wrong bytes, which the comparison below catches.
        if (!H->Open(false, false) || H->Read(In.data(), 250) != 250) return false;
        EXPECT_EQ(In, Data);
        return true;
      });
  // A persistent fault cannot let all data through.
  EXPECT_TRUE(EveryFaultFailedCleanly(Seen)) << ::testing::PrintToString(Seen);
}

TEST_F(HugeFileTest, FullDiskShortensWrites) {
  auto Plan = std::make_shared<TFaultPlan>();
  Plan->RoomLimit = 300;  // 20 data bytes per part
  auto H = Make(380, false, false, FaultyPartFactory(Plan));
  ASSERT_TRUE(H->Open(true, false));
  const TBytes Data = Pattern(250);
  // Part 0 takes its header and 20 bytes and is then out of room, though still below 380. The
  // write stops there instead of starting another part, because a short part that names a
  // successor counts as damage.
  EXPECT_EQ(H->Write(Data.data(), 250), 20);
  EXPECT_EQ(H->GetSize(), 20);
  // Write answered the full disk with a short count; SetSize has no count to return and raises.
  // Code 28 is ENOSPC on Linux.
  EXPECT_EQ(ErrorText([&] { H->SetSize(200); }).rfind("System error, code 28: ", 0), 0u);
}

}  // namespace
}  // namespace sfs
