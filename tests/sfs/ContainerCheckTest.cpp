/*
 * Exercises CheckContainer on containers built through TSingleFileSystem, mostly after damaging
 * them on disk, and matches its findings as text. The fixture writes a small container with known
 * contents, looks up records and page numbers through TPageFileManager, and changes pages either
 * with a fresh checksum or as raw bytes that leave the old checksum standing. Each helper opens
 * the container itself and closes it on return, so the steps meet only in the stored file. The
 * order is therefore to build, damage and then check.
 */
#include "sfs/ContainerCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/PageFileManager.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

constexpr int32_t kPageSize = 4096;
// The first 32 bytes of a page are its header, which leaves 4064 for data. Directory pages use
// only the whole 512-byte records that fit: 4064 / 512 * 512 = 3584, seven records.
constexpr int32_t kPageDataSize = kPageSize - 32;
constexpr int32_t kPFSPageNo = 1;
constexpr int32_t kGAMPageNo = 2;
constexpr int64_t kPartHeader = 280;

std::string PlainData() {
  std::string Data;
  // 3 * 4064 - 100 = 12092 bytes, so the third data page is only partly filled. The pattern
  // repeats every 251 bytes, which does not divide 4064, so the pages differ from one another.
  for (int I = 0; I < 3 * kPageDataSize - 100; ++I) Data += static_cast<char>(I * 13 % 251);
  return Data;
}

const std::string kPacked = std::string(3000, 'z') + "tail";

// The helpers are public because the damage lambdas call them through a ContainerCheckTest
// reference. Inside a TEST_F body, which belongs to a derived class, protected members could not
// be reached that way.
class ContainerCheckTest : public TTempDirTest {
 public:
  std::string Path() const { return FTemp.File("c.sfs"); }

  // A folder, a plain file of three data pages and a compressed one-block file.
  void Build(const std::string& Password = "") {
    // Creating starts the container afresh, which lets DamageIsFound call Build again on the same
    // path for each case. S closes at the end of Build, before a helper opens the file.
    TSingleFileSystem S(Path(), kModeCreate, Password, "", "", 0);
    ASSERT_TRUE(S.ForceDirectories("dir"));
    Put(S, "dir\\plain.bin", PlainData(), 0);
    Put(S, "packed.txt", kPacked, 2);
  }

  static void Put(TSingleFileSystem& S, const std::string& Name, const std::string& Data, uint8_t Method) {
    TSFSFileStream F(&S, Name, kModeCreate, "", "", "", Method);
    F.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
  }

  // Reads page PageNo raw, lets Edit change it, and writes it back with a
  // fresh checksum, so that only the check behind the checksum can see it.
  void EditPage(int32_t PageNo, int32_t DataSize, const std::function<void(TPageRecord&, uint8_t*)>& Edit) {
    TPageFileManager Pfm(Path(), kModeReadWrite, "", "", "", 0);
    std::vector<uint8_t> Data(static_cast<size_t>(DataSize));
    TPageRecord Page;
    // The page record only points at the buffer, so Data has to outlive the read, the edit and the
    // write. Edit gets both: the record for header fields such as NextPageNo, the bytes for the
    // contents.
    Page.pData = Data.data();
    ASSERT_TRUE(Pfm.ReadPage(Page, PageNo, DataSize, {}, true));
    Edit(Page, Data.data());
    ASSERT_TRUE(Pfm.WritePage(Page, PageNo, DataSize));
  }

  // Finds the record of Name (its last path part) and lets Edit change it.
  void EditRecord(const std::string& Name, const std::function<void(TDirRecord&)>& Edit) {
    int32_t PageNo = 0, Slot = 0;
    FindRecord(Name, PageNo, Slot);
    // 3584 bytes, the whole records of a directory page, and not the full 4064 that the other page
    // kinds are read with.
    const int32_t Size = kPageDataSize / 512 * 512;
    EditPage(PageNo, Size, [&](TPageRecord&, uint8_t* Data) {
      // Slot 2, for example, starts at byte 1024. The record is decoded, edited and encoded back
      // into the same 512 bytes, so the other six slots keep their contents.
      auto Bytes = std::span<uint8_t, kDirRecordSize>(Data + Slot * 512, kDirRecordSize);
      TDirRecord R;
      DecodeDirRecord(Bytes, R);
      Edit(R);
      EncodeDirRecord(R, Bytes);
    });
  }

  TDirRecord Record(const std::string& Name) {
    int32_t PageNo = 0, Slot = 0;
    FindRecord(Name, PageNo, Slot);
    TPageFileManager Pfm(Path(), kModeReadOnly, "", "", "", 0);
    std::vector<uint8_t> Data(kPageDataSize / 512 * 512);
    TPageRecord Page;
    Page.pData = Data.data();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_TRUE(Pfm.ReadPage(Page, PageNo, static_cast<int32_t>(Data.size())));
    TDirRecord R;
    DecodeDirRecord(std::span<const uint8_t>(Data).subspan(static_cast<size_t>(Slot) * 512), R);
    return R;
  }

  std::vector<int32_t> DataPages(const std::string& Name) {
    const TDirRecord R = Record(Name);
    TPageFileManager Pfm(Path(), kModeReadOnly, "", "", "", 0);
    std::vector<uint8_t> Data(kPageDataSize);
    TPageRecord Page;
    Page.pData = Data.data();
    EXPECT_TRUE(Pfm.ReadPage(Page, R.FirstMapPageNo, kPageDataSize));
    std::vector<int32_t> Pages;
    // Rounds up to whole pages: for plain.bin (12092 + 4063) / 4064 = 3.
    const int64_t Count = (R.Size + kPageDataSize - 1) / kPageDataSize;
    // Entries are four bytes each, so one map page names 4064 / 4 = 1016 data pages. Only the
    // first map page is read here, which limits this helper to files of at most that many pages.
    for (int64_t I = 0; I < Count; ++I) Pages.push_back(static_cast<int32_t>(GetLE32(Data.data() + I * 4)));
    return Pages;
  }

  void SetPFSBit(int32_t PageNo, bool Free) {
    EditPage(kPFSPageNo, kPageDataSize, [&](TPageRecord&, uint8_t* Data) {
      const int32_t I = PageNo - 1;
      if (Free)
        Data[I / 8] |= static_cast<uint8_t>(1 << (I % 8));
      else
        Data[I / 8] &= static_cast<uint8_t>(~(1 << (I % 8)));
    });
  }

  // Page 0 follows the part header directly, so page 1 starts at 280 + 4096 = 4376. This holds
  // while the container is a single file.
  static int64_t PageOffset(int32_t PageNo) { return kPartHeader + static_cast<int64_t>(PageNo) * kPageSize; }

  // Changes one stored byte without fixing any checksum.
  void PatchByte(int64_t Offset) {
    auto Bytes = ReadFileBytes(Path());
    ASSERT_LT(static_cast<size_t>(Offset), Bytes.size());
    // Flipping the top bit changes the byte whatever its value was, so the stored checksum no
    // longer fits.
    PatchFileBytes(Path(), Offset, std::vector<uint8_t>{static_cast<uint8_t>(Bytes[static_cast<size_t>(Offset)] ^ 0x80)});
  }

 private:
  // The result comes back through references because ASSERT_TRUE and FAIL need a void function.
  // Name is compared without its folder, so the first undeleted record of that name wins.
  void FindRecord(const std::string& Name, int32_t& PageNo, int32_t& Slot) {
    TPageFileManager Pfm(Path(), kModeReadOnly, "", "", "", 0);
    const TContainerHeader& H = Pfm.Header();
    std::vector<uint8_t> Data(kPageDataSize / 512 * 512);
    TPageRecord Page;
    Page.pData = Data.data();
    int32_t N = H.FirstDIRPageNo, Seen = 0;
    for (int32_t P = 0; P < H.DIRPageCount; ++P) {
      ASSERT_TRUE(Pfm.ReadPage(Page, N, static_cast<int32_t>(Data.size())));
      // Seen counts deleted records too, as they still occupy slots. Stopping at DIRItemCount
      // keeps unused slots at the end of the last page from being decoded.
      for (int32_t S = 0; S < 7 && Seen < H.DIRItemCount; ++S, ++Seen) {
        TDirRecord R;
        DecodeDirRecord(std::span<const uint8_t>(Data).subspan(static_cast<size_t>(S) * 512), R);
        if (R.Deleted == 0 && RecordName(R) == Name) {
          PageNo = N;
          Slot = S;
          return;
        }
      }
      N = Page.NextPageNo;
    }
    FAIL() << "no record " << Name;
  }
};

// The findings as lines, for messages and matching.
std::string Lines(const TCheckReport& R) {
  std::string Text;
  for (const TCheckFinding& F : R.Findings) Text += FormatFinding(F) + "\n";
  return Text;
}

// Matches any part of the text, so an expected string can leave out page numbers that depend on
// the layout.
bool Has(const TCheckReport& R, const std::string& Line) { return Lines(R).find(Line) != std::string::npos; }

TEST_F(ContainerCheckTest, SoundContainersHaveNoFindings) {
  {
    TSingleFileSystem Empty(Path(), kModeCreate, "", "", "", 0);
  }
  EXPECT_TRUE(CheckContainer(Path(), "").Clean());

  Build();
  std::vector<TCheckProgress> Seen;
  const TCheckReport R = CheckContainer(Path(), "", [&](const TCheckProgress& P) { Seen.push_back(P); });
  EXPECT_TRUE(R.Clean()) << Lines(R);
  EXPECT_TRUE(R.Notes.empty());
  EXPECT_EQ(R.Stats.Files, 2);
  EXPECT_EQ(R.Stats.Folders, 1);
  EXPECT_EQ(R.Stats.CompressedFiles, 1);
  EXPECT_EQ(R.Stats.BlocksChecked, 1);
  EXPECT_EQ(R.Stats.LeakedPages, 0);
  // Header page aside, every page in use is owned and was read once.
  EXPECT_EQ(R.Stats.UsedPages, R.Stats.OwnedPages);
  EXPECT_EQ(R.Stats.PagesRead, R.Stats.OwnedPages);
  ASSERT_FALSE(Seen.empty());
  // Progress may stand still between two reports but must not go back.
  for (size_t I = 1; I < Seen.size(); ++I) EXPECT_GE(Seen[I].Done, Seen[I - 1].Done);
  EXPECT_GT(Seen.back().Done, 0);
}

TEST_F(ContainerCheckTest, DamageIsFound) {
  struct TCase {
    const char* Name;
    std::function<void(ContainerCheckTest&)> Damage;
    std::string Expected;  // part of one finding line
  };
  const TCase Cases[] = {
      {"stored data byte",
       [](ContainerCheckTest& T) {
         // Hits byte 10 of the second data page, past the 32-byte page header. PatchByte leaves
         // the checksum alone, so the page check itself has to notice.
         T.PatchByte(PageOffset(T.DataPages("plain.bin")[1]) + 32 + 10);
       },
       "data: \\dir\\plain.bin: data page "},
      {"page in use marked free",
       [](ContainerCheckTest& T) { T.SetPFSBit(T.DataPages("plain.bin")[0], true); },
       "but marked free"},
      {"page shared by two files",
       [](ContainerCheckTest& T) {
         const int32_t Theirs = T.DataPages("plain.bin")[0];
         // Overwrites entry 0 of the map of packed.txt with a page that plain.bin already names.
         // Both maps keep valid checksums, so only comparing the owners of pages reveals the
         // clash.
         T.EditPage(T.Record("packed.txt").FirstMapPageNo, kPageDataSize,
                    [&](TPageRecord&, uint8_t* Data) { PutLE32(Data, static_cast<uint32_t>(Theirs)); });
       },
       "is also used by file \\dir\\plain.bin"},
      {"block checksum",
       [](ContainerCheckTest& T) {
         // The first block starts at byte 128 of the file's data, and this changes a byte of its
         // header. EditPage renews the page checksum, so the block's own CRC check has to find it.
         T.EditPage(T.DataPages("packed.txt")[0], kPageDataSize,
                    [](TPageRecord&, uint8_t* Data) { Data[128 + 8] ^= 0xFF; });
       },
       "blocks: \\packed.txt: block 0: CRC mismatch"},
      {"block count beyond the file",
       [](ContainerCheckTest& T) {
         // The block count is stored at byte 12 of the file's data. Claiming two makes the checker
         // look for a block that was not written.
         T.EditPage(T.DataPages("packed.txt")[0], kPageDataSize,
                    [](TPageRecord&, uint8_t* Data) { PutLE32(Data + 12, 2); });
       },
       "blocks: \\packed.txt: holds only 1 of 2 blocks"},
      {"block chain pointing back at itself",
       [](ContainerCheckTest& T) {
         T.EditPage(T.DataPages("packed.txt")[0], kPageDataSize, [](TPageRecord&, uint8_t* Data) {
           // With a count this large the walk cannot end by running out of blocks. Block 0 names
           // offset 128, its own start, as the next one, so the overlap check has to stop it.
           PutLE32(Data + 12, 0x7FFFFFFF);
           PutLE32(Data + 128 + 12, 128);
         });
       },
       "blocks: \\packed.txt: block 1 overlaps block 0"},
      {"page map too short for the size",
       [](ContainerCheckTest& T) { T.EditRecord("plain.bin", [](TDirRecord& R) { R.Size = 2000LL * kPageDataSize; }); },
       "page-map chain ends after 1 pages; the file's size needs 2"},
      {"page-map chain circling through another file's page",
       [](ContainerCheckTest& T) {
         const int32_t Theirs = T.Record("plain.bin").FirstMapPageNo;
         // 3000 data pages at 1016 per map page need three map pages, so the checker has to follow
         // the chain. It goes from the map of packed.txt to that of plain.bin, which then names
         // itself.
         T.EditRecord("packed.txt", [](TDirRecord& R) { R.Size = 3000LL * kPageDataSize; });
         T.EditPage(T.Record("packed.txt").FirstMapPageNo, kPageDataSize,
                    [&](TPageRecord& Page, uint8_t*) { Page.NextPageNo = Theirs; });
         T.EditPage(Theirs, kPageDataSize, [&](TPageRecord& Page, uint8_t*) { Page.NextPageNo = Theirs; });
       },
       "page-map chain loops back to page "},
      {"parent that is not a folder",
       [](ContainerCheckTest& T) { T.EditRecord("plain.bin", [](TDirRecord& R) { R.ParentID = 77; }); },
       "directory: \\plain.bin: parent record 77 is not a folder"},
      // Extent 0 is full after Build, extent 1 shared.
      {"extent marked wholly free",
       [](ContainerCheckTest& T) {
         // One bit stands for one extent, and a set bit marks it wholly free. Extent 0 is bit 0 of
         // the first byte, and extent 1 in the next case is bit 1, value 2.
         T.EditPage(kGAMPageNo, kPageDataSize, [](TPageRecord&, uint8_t* Data) { Data[0] |= 1; });
       },
       "space maps: extent 0 is marked wholly free but page 1 is in use"},
      {"extent marked free and shared",
       [](ContainerCheckTest& T) {
         T.EditPage(kGAMPageNo, kPageDataSize, [](TPageRecord&, uint8_t* Data) { Data[0] |= 2; });
       },
       "space maps: extent 1 is marked both wholly free and shared"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from a newly built container, so damage from an earlier case cannot produce
    // the expected line.
    Build();
    C.Damage(*this);
    const TCheckReport R = CheckContainer(Path(), "");
    EXPECT_TRUE(Has(R, C.Expected)) << Lines(R);
  }
}

TEST_F(ContainerCheckTest, LeakedPagesAreCounted) {
  Build();
  int32_t PageCount = 0;
  {
    TPageFileManager Pfm(Path(), kModeReadOnly, "", "", "", 0);
    PageCount = Pfm.Header().PageCount;
  }
  // The last page of the container is free after Build (the extent is not full).
  const int32_t Free = PageCount - 1;
  // Clearing the bit marks the page as in use while no map or directory chain names it, which is
  // what makes it a leak.
  SetPFSBit(Free, false);
  const TCheckReport R = CheckContainer(Path(), "");
  EXPECT_EQ(R.Stats.LeakedPages, 1) << Lines(R);
  EXPECT_TRUE(Has(R, "space maps: page " + std::to_string(Free) + " is marked in use but nothing owns it (leaked)"))
      << Lines(R);
}

TEST_F(ContainerCheckTest, UnreadableDirectoryPageStopsLeakReports) {
  Build();
  int32_t DirPage = 0;
  {
    TPageFileManager Pfm(Path(), kModeReadOnly, "", "", "", 0);
    DirPage = Pfm.Header().FirstDIRPageNo;
  }
  // Damages the first directory page without renewing its checksum. The files recorded there can
  // then no longer claim their pages, and reporting those as leaked would be misleading.
  PatchByte(PageOffset(DirPage) + 32 + 5);
  const TCheckReport R = CheckContainer(Path(), "");
  EXPECT_TRUE(Has(R, "directory: directory page " + std::to_string(DirPage) + ": data checksum mismatch")) << Lines(R);
  EXPECT_FALSE(Has(R, "leaked")) << Lines(R);
  ASSERT_EQ(R.Notes.size(), 1u);
  EXPECT_NE(R.Notes[0].find("leaks are not reported"), std::string::npos);
}

TEST_F(ContainerCheckTest, ProtectedContainer) {
  Build("secret");
  const TCheckReport R = CheckContainer(Path(), "secret");
  EXPECT_TRUE(R.Clean()) << Lines(R);
  EXPECT_EQ(R.Stats.BlocksChecked, 1);
  // An empty password and one that differs only in case both have to be refused with an exception,
  // not with a report.
  for (const char* Wrong : {"", "Secret"}) {
    try {
      CheckContainer(Path(), Wrong);
      ADD_FAILURE() << "no error for " << Wrong;
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()),
                "TSingleFileSystem.Create - invalid password specified, file name = \"" + Path() + "\"");
    }
  }
}

TEST_F(ContainerCheckTest, OpeningErrorsAreRaised) {
  // A container that cannot be opened raises an exception; findings are kept for containers that
  // open.
  try {
    CheckContainer(FTemp.File("none.sfs"), "");
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "File '" + FTemp.File("none.sfs") + "' not found");
  }
}

}  // namespace
}  // namespace sfs
