// Compaction end to end: after it every entry reads and looks as before, the
// checker finds nothing, and the host holds exactly the pages in use.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "sfs/ContainerCheck.h"
#include "sfs/ContainerCreate.h"
#include "sfs/FileStream.h"
#include "sfs/Inspect.h"
#include "sfs/SingleFileSystem.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

// Every part file starts with these 280 bytes, so a container split into parts holds them once per
// part.
constexpr int64_t kPartHeader = 280;
constexpr int64_t kPage = 4096;
const std::string kFilePassword = "own secret";

std::string Noise(uint32_t Seed, size_t Size, bool Compressible) {
  std::mt19937 Random(Seed);
  std::string Out(Size, '\0');
  // The literal has 11 characters before its terminating zero, and % 11 picks just those. The
  // other branch keeps the low byte of each random number, which hardly compresses. A fixed seed
  // gives the same bytes on each call, so a test can generate them again to compare.
  for (char& C : Out) C = Compressible ? "compact me "[Random() % 11] : static_cast<char>(Random());
  return Out;
}

// Everything a user can see of an entry; the bytes read back through a stream.
struct TSeen {
  TEntryInfo Info;
  std::string Bytes;
  // Index and ParentID take part, so compaction may move pages but must not renumber records. The
  // path is not compared here because it is the key in TTree.
  bool operator==(const TSeen& O) const {
    const TEntryInfo& A = Info;
    const TEntryInfo& B = O.Info;
    return A.Index == B.Index && A.Name == B.Name && A.IsDirectory == B.IsDirectory &&
           A.HasPassword == B.HasPassword && A.Size == B.Size && A.CreationTime == B.CreationTime &&
           A.LastWriteTime == B.LastWriteTime && A.LastAccessTime == B.LastAccessTime &&
           A.Attributes == B.Attributes && A.ParentID == B.ParentID && Bytes == O.Bytes;
  }
};
using TTree = std::map<std::string, TSeen>;

void Walk(TSingleFileSystem& S, const std::string& Folder, TTree& Tree) {
  std::vector<TEntryInfo> Entries;
  ASSERT_TRUE(S.ListFolder(Folder, Entries));
  for (const TEntryInfo& E : Entries) {
    // References into a std::map stay valid while the recursion below adds more entries.
    TSeen& Seen = Tree[E.Path];
    Seen.Info = E;
    if (E.IsDirectory) {
      Walk(S, E.Path, Tree);
      continue;
    }
    // The same password is passed for each file, whether or not it has one of its own, so
    // locked.txt needs no special case.
    TSFSFileStream F(&S, E.Path, kModeReadOnly, kFilePassword, "", "", 0);
    char Buffer[16384];
    for (int32_t N; (N = F.Read(Buffer, sizeof Buffer)) > 0;) Seen.Bytes.append(Buffer, static_cast<size_t>(N));
  }
}

class ContainerCompactorTest : public TTempDirTest {
 protected:
  // RefusalsChangeNothing installs a fixed clock. Resetting it here also covers a test that an
  // assertion ended early, so later tests do not inherit it.
  void TearDown() override { SetClock({}); }

  std::string Path() const { return FTemp.File("c.sfs"); }

  // Read-only, so that reading leaves the access times alone.
  TTree Snapshot(const std::string& Password) {
    TSingleFileSystem S(Path(), kModeReadOnly, Password, "", "", 0);
    TTree Tree;
    Walk(S, "\\", Tree);
    return Tree;
  }

  static void Put(TSingleFileSystem& S, const std::string& Name, const std::string& Bytes, uint8_t Method = 0,
                  const std::string& Password = "") {
    TSFSFileStream F(&S, Name, kModeCreate, Password, "", "", Method);
    // An empty string writes 0 bytes and still leaves an entry behind, which is how \empty is
    // made.
    ASSERT_EQ(F.Write(Bytes.data(), static_cast<int32_t>(Bytes.size())), static_cast<int32_t>(Bytes.size()));
  }

  // Files of every kind with holes between and inside extents.
  void Fill(const std::string& Password, uint8_t Method, bool OwnPassword) {
    // Opens an existing container, so CreateContainerFile has to run first; that is also where the
    // part size is chosen.
    TSingleFileSystem S(Path(), kModeReadWrite, Password, "", "", 0);
    S.ForceDirectories("\\docs\\deep");
    Put(S, "\\first.bin", Noise(1, 70000, false));
    Put(S, "\\docs\\gone.bin", Noise(2, 120000, false));
    Put(S, "\\docs\\packed.txt", Noise(3, 300000, true), Method);
    Put(S, "\\docs\\deep\\small.txt", "small");
    Put(S, "\\middle.bin", Noise(4, 50000, false));
    if (OwnPassword) Put(S, "\\docs\\locked.txt", Noise(5, 20000, true), 0, kFilePassword);
    Put(S, "\\last.bin", Noise(6, 90000, false));
    Put(S, "\\empty", "");
    // The deletions come last, so that no later file can fill the holes. They free 30 data pages
    // (120000 / 4064, rounded up) and 13 more for the 50000 bytes of middle.bin.
    ASSERT_TRUE(S.DeleteFile("\\docs\\gone.bin"));
    ASSERT_TRUE(S.DeleteFile("\\middle.bin"));
    // A file cut short frees pages inside its own extents.
    const int32_t H = S.FileOpen("\\first.bin", kModeReadWrite, "", "", "");
    // Shrinks the file from 18 data pages to 3, which frees another 15.
    ASSERT_EQ(S.FileSetSize(H, 10000), 10000);
    S.FileClose(H);
    // Attributes are among the fields TSeen compares, so this value has to survive compaction.
    ASSERT_TRUE(S.FileSetAttr("\\last.bin", 33) == 0);
  }

  void ExpectClean(const std::string& Password) {
    const TCheckReport Report = CheckContainer(Path(), Password);
    for (const TCheckFinding& F : Report.Findings) ADD_FAILURE() << FormatFinding(F);
    EXPECT_EQ(Report.Stats.LeakedPages, 0);
  }
};

// Method applies to packed.txt alone; the other files are stored with method 0. Of the two part
// sizes used, 65536 is a multiple of the page size and 100000 is not.
struct TCase {
  const char* Name;
  std::string Password;
  uint8_t Method;
  int64_t PartSize;  // -1: one file
  bool OwnPassword;
};

TEST_F(ContainerCompactorTest, EveryEntryReadsTheSameAndTheFreePagesAreCutOff) {
  const TCase Cases[] = {
      {"plain", "", 0, -1, false},
      {"zlib", "", 1, -1, false},
      {"bzip2", "", 7, -1, true},
      {"protected", "outer secret", 1, -1, true},
      {"parts", "", 0, 100000, false},
      {"protected parts", "outer secret", 5, 65536, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    CreateContainerFile(Path(), C.Password, "", "", 0, C.PartSize);
    Fill(C.Password, C.Method, C.OwnPassword);
    const TTree Before = Snapshot(C.Password);
    int64_t Reclaimable = 0;
    size_t PartsBefore = 0;
    TCompactResult Result;
    {
      TSingleFileSystem S(Path(), kModeReadWrite, C.Password, "", "", 0);
      // Taken before Compact, because afterwards the value must be 0. It is compared below with
      // the drop in size that Compact reports.
      Reclaimable = S.ReclaimableBytes();
      PartsBefore = InspectContainer(S).Parts.size();
      Result = S.Compact();
      EXPECT_EQ(S.ReclaimableBytes(), 0);
    }
    EXPECT_GT(Result.PagesMoved, 0);
    // Fill frees 30 + 13 + 15 = 58 data pages, so 20 is a loose lower bound that does not depend
    // on the exact layout.
    EXPECT_GT(Reclaimable, 20 * kPage);
    EXPECT_EQ(Result.SizeBefore - Result.SizeAfter, Reclaimable);
    EXPECT_EQ(Snapshot(C.Password), Before);
    ExpectClean(C.Password);

    // A new instance reads the figures from the stored container, not from the state of the one
    // that compacted it.
    TSingleFileSystem S(Path(), kModeReadOnly, C.Password, "", "", 0);
    const TContainerInfo Info = InspectContainer(S);
    // The page store ends with the last page in use: the header page and the used ones.
    EXPECT_EQ(Info.LogicalSize, (Info.UsedPages + 1) * kPage);
    EXPECT_EQ(Info.LogicalSize, Result.SizeAfter);
    int64_t OnDisk = 0;
    // Leaves out the header of each part, so that the sum counts page bytes only.
    for (const TPartFileInfo& Part : Info.Parts) OnDisk += Part.Size - kPartHeader;
    EXPECT_EQ(OnDisk, Info.LogicalSize);
    if (C.PartSize > 0) {
      EXPECT_LT(Info.Parts.size(), PartsBefore);
      // Later parts are named by appending their number to the path, and the first has none. With
      // five parts before, the file ending in 4 must be gone.
      EXPECT_FALSE(PathExists(Path() + std::to_string(PartsBefore - 1)));
    }
  }
}

// The maps laid out anew must let the container grow and shrink as before.
TEST_F(ContainerCompactorTest, CompactedContainerTakesNewFiles) {
  CreateContainerFile(Path(), "", "", "", 0, -1);
  Fill("", 1, false);
  {
    TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0);
    S.Compact();
    S.ForceDirectories("\\after");
    Put(S, "\\after\\one.bin", Noise(7, 5000, false));
    S.ForceDirectories("\\after2");
    Put(S, "\\after2\\two.bin", Noise(8, 200000, false));
    // last.bin was written before the two new files, so deleting it opens a hole that the second
    // compaction can fill from behind.
    ASSERT_TRUE(S.DeleteFile("\\last.bin"));
    const TCompactResult Again = S.Compact();
    EXPECT_GT(Again.PagesMoved, 0);
  }
  ExpectClean("");
  const TTree Tree = Snapshot("");
  // Checks the contents after two compactions with writes in between, since a container without
  // findings could still hold wrong bytes.
  EXPECT_EQ(Tree.at("\\after2\\two.bin").Bytes, Noise(8, 200000, false));
  EXPECT_EQ(Tree.count("\\last.bin"), 0u);
}

TEST_F(ContainerCompactorTest, CompactContainerTwiceMovesNothingTheSecondTime) {
  CreateContainerFile(Path(), "", "", "", 0, -1);
  Fill("", 0, false);
  { TSingleFileSystem(Path(), kModeReadWrite, "", "", "", 0).Compact(); }
  // The temporary file system above is destroyed at the end of its statement, so the container is
  // closed before its bytes are read.
  const std::vector<uint8_t> Once = ReadFileBytes(Path());
  TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0);
  const TCompactResult Twice = S.Compact();
  EXPECT_EQ(Twice.PagesMoved, 0);
  EXPECT_EQ(Twice.SizeAfter, Twice.SizeBefore);
  // Comparing the whole file shows that a compaction with nothing to move also leaves headers and
  // maps as they were.
  EXPECT_EQ(ReadFileBytes(Path()), Once);
}

TEST_F(ContainerCompactorTest, RefusalsChangeNothing) {
  // Opening a file writes its access time, in steps of two seconds: a slow
  // run must not cross one.
  SetClock([] { return int64_t{1600000000} * 1000000; });
  CreateContainerFile(Path(), "", "", "", 0, -1);
  Fill("", 0, false);
  const std::vector<uint8_t> Stored = ReadFileBytes(Path());
  {
    TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0);
    try {
      S.Compact();
      ADD_FAILURE() << "a read-only container was compacted";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), "TSingleFileSystem.Compact - the container is open for reading only.");
    }
  }
  {
    TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0);
    // Even a handle opened for reading must block compaction, as its file's pages could move
    // underneath it.
    const int32_t H = S.FileOpen("\\last.bin", kModeReadOnly, "", "", "");
    try {
      S.Compact();
      ADD_FAILURE() << "compacted under an open file";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), "TSingleFileSystem.Compact - files are open.");
    }
    S.FileClose(H);
  }
  // One comparison covers both refusals. It comes after FileClose and the end of the scope, so
  // anything written on closing would show as well.
  EXPECT_EQ(ReadFileBytes(Path()), Stored);
}

// A data page that the space maps call free would be overwritten by a move.
TEST_F(ContainerCompactorTest, MapsThatDisagreeWithThePageMapsAreRefused) {
  CreateContainerFile(Path(), "", "", "", 0, -1);
  Fill("", 0, false);
  // PFS page 1: set the bit of the highest page in use and fix the XOR checksum.
  std::vector<uint8_t> Bytes = ReadFileBytes(Path());
  // Page 1 follows page 0 and the part header: 280 + 4096 = 4376. Its checksum is at byte 4 and
  // its data at byte 32.
  const int64_t Pfs = kPartHeader + kPage;
  // The number of pages in the file less one is the highest page number. The loop goes down from
  // there to the first page whose bit is clear, meaning in use.
  int64_t Top = (static_cast<int64_t>(Bytes.size()) - kPartHeader) / kPage - 1;
  for (; Top > 3; --Top) {
    const int64_t Index = Top - 1;
    if ((Bytes[Pfs + 32 + Index / 8] >> (Index % 8) & 1) == 0) break;
  }
  const int64_t Index = Top - 1;
  const size_t At = static_cast<size_t>(Pfs + 32 + Index / 8);
  const uint8_t Mask = static_cast<uint8_t>(1u << (Index % 8));
  // The loop stopped at a clear bit, so setting it changes exactly one bit. For page 42, Index is
  // 41: byte 5 of the data, mask 2.
  Bytes[At] |= Mask;
  // Checksum type 0 XORs little-endian words of the data: fix the one that changed.
  const size_t InData = At - static_cast<size_t>(Pfs + 32);
  uint32_t Sum = Le32(Bytes.data() + Pfs + 4);
  // XOR carries a single changed bit straight into the sum. Byte 5 is the second byte of its word,
  // so mask 2 moves up by 8 bits and flips 0x200.
  Sum ^= static_cast<uint32_t>(Mask) << (8 * (InData % 4));
  PutLe32(Bytes.data() + Pfs + 4, Sum);
  WriteFileBytes(Path(), Bytes);

  TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0);
  try {
    S.Compact();
    ADD_FAILURE() << "compacted a container with damaged maps";
  } catch (const Exception& E) {
    // The message has to name the very page whose bit was set, which shows that the maps were
    // compared page by page.
    EXPECT_EQ(std::string(E.what()),
              "TSingleFileSystem.Compact - the archive is damaged (a page marked free is named: " +
                  std::to_string(Top) + "); run check.");
  }
  // The refusal has to come before the first page is moved or written, so the file still equals
  // the damaged copy.
  EXPECT_EQ(ReadFileBytes(Path()), Bytes);
}

}  // namespace
}  // namespace sfs
