/*
 * Drives a container from creation to reopening and checks what callers read, what errors they get
 * and which bytes lie on disk. The fixture keeps one archive per test in a temporary folder; tests
 * fill it through raw handles or file streams, usually destroy the system object, and then reopen
 * the archive or read its host file. Damage and odd layouts are made by patching that file or by
 * building the header directly. Clock and name order are shared by the whole process, so a test
 * that changes them sets them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Exception.h"
#include "platform/FileTime.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/ContainerCheck.h"
#include "sfs/ContainerCreate.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/DIRManager.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/PageFileManager.h"
#include "sfs/engine/UserFilePageMapManager.h"
#include "support/Oracles.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace sfs {
namespace {

// Page n of an unsplit archive with the usual page size starts at 280 + n * 4096 in the host file,
// so page 3 is at 12568. The first 32 bytes of a page are its header, which leaves 4096 - 32 =
// 4064 for data.
constexpr int64_t kPartHeader = 280;
constexpr int64_t kPage = 4096;
constexpr int32_t kData = 4064;

// The letters a to g from a seeded generator. The same size and seed give the same bytes, so a
// test can call this again for the expected content instead of keeping a copy.
std::vector<uint8_t> Pattern(size_t N, uint32_t Seed) {
  std::vector<uint8_t> B(N);
  std::mt19937 R(Seed);
  for (auto& X : B) X = static_cast<uint8_t>(R() % 7 + 'a');  // compressible but not trivial
  return B;
}

class TContainerTest : public TTempDirTest {
 protected:
  std::string Archive() const { return FTemp.File("a.sfs"); }
  // The method becomes the container's default, which streams opened with method 0 then use.
  std::unique_ptr<TSingleFileSystem> Create(uint8_t Method = 0) {
    return std::make_unique<TSingleFileSystem>(Archive(), kModeCreate, "", "", "", Method);
  }
  // The trailing 0 does not override the default method of an existing container, which comes from
  // its header.
  std::unique_ptr<TSingleFileSystem> Open(uint16_t Mode = kModeReadWrite) {
    return std::make_unique<TSingleFileSystem>(Archive(), Mode, "", "", "", 0);
  }
  // Writes through a handle, below the compression layer, so the bytes go in as given whatever the
  // default method is. A failed ASSERT here leaves only this function; the calling test goes on.
  static void Put(TSingleFileSystem& S, const std::string& Name, const std::vector<uint8_t>& Bytes) {
    int32_t H = S.FileOpen(Name, kModeCreate, "", "", "");
    ASSERT_GE(H, 0) << Name;
    ASSERT_EQ(S.FileWrite(H, Bytes.data(), static_cast<int32_t>(Bytes.size())), static_cast<int32_t>(Bytes.size()));
    S.FileClose(H);
  }
  // Reads through the file stream, which unpacks compressed entries and hands out plain ones as
  // they are.
  static std::vector<uint8_t> Get(TSingleFileSystem& S, const std::string& Name) {
    TSFSFileStream F(&S, Name, kModeReadOnly, "", "", "", 0);
    std::vector<uint8_t> B(static_cast<size_t>(F.GetSize()));
    if (!B.empty()) F.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    return B;
  }
  // Returns a copy of the record, so a test has to call this again after a change to see the new
  // values.
  static TDirRecord Record(TSingleFileSystem& S, const std::string& Name) {
    return S.DIRManager().GetItem(S.DIRManager().FindItem(Name));
  }
  void WriteDisk(const std::string& Rel, const std::vector<uint8_t>& Bytes) {
    std::string Path = FTemp.File("src/" + Rel);
    // Makes the parent folders from the outside in, cutting the path at one slash after the other:
    // for "docs/readme.txt" first src, then src/docs. The search starts behind the temporary
    // folder's own path, and the result of mkdir is ignored because the folder may exist from an
    // earlier call.
    for (size_t P = Path.find('/', FTemp.Path().size() + 1); P != std::string::npos; P = Path.find('/', P + 1))
      ::mkdir(Path.substr(0, P).c_str(), 0755);
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                                static_cast<std::streamsize>(Bytes.size()));
  }
};

TEST_F(TContainerTest, NewContainerIsHeaderOnlyAndReopens) {
  { auto S = Create(5); }
  // 280 bytes of part header and 256 of container header; the first page is added only when
  // something is stored.
  EXPECT_EQ(FileSizeOnDisk(Archive()), 536);
  auto S = Open(kModeReadOnly);
  EXPECT_EQ(S->DefaultCompression(), 5);
  EXPECT_FALSE(S->Encrypted());
  EXPECT_EQ(S->ReadOnly, 1);
}

// Parts too small for the container header: the later parts still take
// the archive's own name, also when an older, longer chain is replaced.
TEST_F(TContainerTest, TinyPartsAreNamedAfterTheArchive) {
  CreateContainerFile(Archive(), "", "", "", 0, 400);
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    TSFSFileStream F(&S, "f", kModeCreate, "", "", "", 0);
    const std::string Text(3000, 'x');
    F.WriteBuffer(Text.data(), static_cast<int32_t>(Text.size()));
  }
  // The 3000 bytes written above need at least 3000 / 120 = 25 parts. Creating the archive again
  // must remove the parts beyond the new three, or their names would turn up in the listing.
  CreateContainerFile(Archive(), "", "", "", 0, 400);
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(FTemp.Path()))
    Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  const std::string Base = std::filesystem::path(Archive()).filename().string();
  // 256 header bytes at 120 a part: three parts.
  EXPECT_EQ(Names, (std::vector<std::string>{Base, Base + "1", Base + "2"}));
  TSingleFileSystem S(Archive(), kModeReadOnly, "", "", "", 0);
  EXPECT_FALSE(S.FileExists("f"));
}

TEST_F(TContainerTest, OpeningErrorsCarryTheLibraryTexts) {
  // The inner catch checks the text and throws again, so that the outer macro can tell that an
  // exception came at all.
  EXPECT_THROW(
      {
        try {
          Open();
        } catch (const Exception& E) {
          EXPECT_EQ(E.Message(), "File '" + Archive() + "' not found");
          throw;
        }
      },
      Exception);
  // 600 bytes are more than the 536 of an empty container, so it is the content that gets refused
  // and not the length.
  std::vector<uint8_t> Junk(600, 'x');
  WriteFileBytes(Archive(), Junk);
  try {
    Open();
    FAIL();
  } catch (const Exception& E) {
    // This text carries the bare file name, unlike the one for a missing file, which has the whole
    // path.
    EXPECT_EQ(E.Message(), "File a.sfs has corrupted header.");
  }
}

TEST_F(TContainerTest, ReadOnlyOpenAndDestructionWriteNothing) {
  {
    auto S = Create();
    Put(*S, "x.txt", Pattern(10000, 1));
  }
  // Taken after the container is closed, so it includes what closing writes. Neither the read in
  // the read-only open nor the idle writable open may change a byte after this.
  auto Before = ReadFileBytes(Archive());
  {
    auto S = Open(kModeReadOnly);
    EXPECT_EQ(Get(*S, "x.txt"), Pattern(10000, 1));
  }
  {
    auto S = Open();  // read-write, nothing changed
  }
  EXPECT_EQ(ReadFileBytes(Archive()), Before);
}

// The maps are needed to allocate, not to read: one damaged map page keeps a
// writable open out, but a read-only one lists and reads every file.
TEST_F(TContainerTest, DamagedMapPagesRefuseWritingButNotReading) {
  const struct {
    int32_t PageNo;
    std::string Text;
  } kCases[] = {{1, "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
                {2, "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 2"},
                {3, "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 3"}};
  // The archive is created anew in every round, because the round before left it damaged.
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.PageNo);
    {
      auto S = Create();
      Put(*S, "x.txt", Pattern(10000, 1));
    }
    const uint8_t Flip[] = {0x10};
    // Changes the eighth data byte of the page, past the 32 bytes of page header. For page 1 that
    // is host offset 280 + 4096 + 39 = 4415.
    PatchFileBytes(Archive(), kPartHeader + C.PageNo * kPage + 32 + 7, Flip);
    try {
      Open();
      ADD_FAILURE() << "opened for writing";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Text);
    }
    auto S = Open(kModeReadOnly);
    EXPECT_EQ(S->SpaceMapsError(), C.Text);
    std::vector<TEntryInfo> Entries;
    ASSERT_TRUE(S->ListFolder("", Entries));
    ASSERT_EQ(Entries.size(), 1u);
    EXPECT_EQ(Get(*S, "x.txt"), Pattern(10000, 1));
    try {
      // The change is refused with the text that SpaceMapsError reports, so the caller learns of
      // the damaged page and not just that the open was read-only.
      S->DeleteFile("x.txt");
      ADD_FAILURE() << "a change went through";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Text);
    }
  }
}

TEST_F(TContainerTest, WriteSpreadsOverDataPagesAsStored) {
  auto S = Create();
  std::vector<uint8_t> B = Pattern(kData + 1, 2);
  Put(*S, "f", B);
  TDirRecord R = Record(*S, "f");
  EXPECT_EQ(R.Size, kData + 1);
  // The second data page holds the last byte at offset 0; read the raw page.
  TIntegerArray Pages(0, 10, 25);
  // The last two arguments are a byte count and a start offset in the file. 4065 bytes from offset
  // 0 reach one byte into a second page, so two page numbers come back.
  ASSERT_TRUE(S->PageMapManager().GetPageList(R, false, Pages, kData + 1, 0));
  ASSERT_EQ(Pages.ItemCount(), 2);
  // The container is still open here, so the pages must have reached the host file by the time Put
  // closed its handle.
  auto Raw = ReadFileBytes(Archive());
  for (int32_t I = 0; I < 2; ++I) {
    int64_t At = kPartHeader + Pages[I] * kPage;
    EXPECT_EQ(Raw[static_cast<size_t>(At + 8)], 6) << "PageType";
    EXPECT_EQ(Raw[static_cast<size_t>(At + 9)], 0) << "EncryptionType";
  }
  EXPECT_EQ(0, std::memcmp(&Raw[static_cast<size_t>(kPartHeader + Pages[0] * kPage + 32)], B.data(), kData));
  EXPECT_EQ(Raw[static_cast<size_t>(kPartHeader + Pages[1] * kPage + 32)], B[kData]);
}

TEST_F(TContainerTest, HandleOperations) {
  auto S = Create();
  int32_t H = S->FileOpen("f", kModeCreate, "", "", "");
  // Handles start at 0, so a failed open has to be told by a negative result and not by zero.
  EXPECT_EQ(H, 0);
  std::vector<uint8_t> B = Pattern(100, 3);
  EXPECT_EQ(S->FileWrite(H, B.data(), 100), 100);
  // The arguments are handle, origin and distance; origin 0 is the start, 1 the current position
  // and 2 the end. One back from the end of 100 bytes is 99.
  EXPECT_EQ(S->FileSeek(H, 2, -1), 99);
  uint8_t C = 0;
  EXPECT_EQ(S->FileRead(H, &C, 1), 1);
  EXPECT_EQ(C, B[99]);
  EXPECT_EQ(S->FileRead(H, &C, 1), 0);             // at the end
  EXPECT_EQ(S->FileSeek(H, 0, 500), 500);          // beyond the size is accepted
  EXPECT_EQ(S->FileRead(H, &C, 1), 0);
  EXPECT_EQ(S->FileSeek(H, 0, -10), -10);          // a negative position touches nothing
  EXPECT_EQ(S->FileRead(H, &C, 1), 0);
  EXPECT_EQ(S->FileWrite(H, &C, 1), 0);
  EXPECT_EQ(S->FileCreate("f", "", "", ""), ToCode(TResultCode::CannotReplace));  // it is open
  // A create-mode open (as an overwriting import makes) is refused the same way.
  EXPECT_EQ(S->FileOpen("f", kModeCreate, "", "", ""), ToCode(TResultCode::CannotReplace));
  // The refused create-mode open must not have emptied the file first.
  EXPECT_EQ(Record(*S, "f").Size, 100);
  // An open entry cannot be deleted; the same call succeeds further down, once the handle is
  // closed.
  EXPECT_FALSE(S->DeleteFile("f"));
  EXPECT_EQ(S->FileSetSize(H, -1), ToCode(TResultCode::BadSize));
  EXPECT_EQ(S->FileSetSize(99, 10), ToCode(TResultCode::UnknownHandle));
  // For an unknown handle the result is 0, the same as for a seek to the start, so the return
  // value alone does not reveal the mistake.
  EXPECT_EQ(S->FileSeek(99, 0, 5), 0);
  S->FileClose(H);
  EXPECT_TRUE(S->DeleteFile("f"));
  EXPECT_FALSE(S->FileExists("f"));
  EXPECT_EQ(S->FileOpen("g", kModeCreate, "", "", ""), 1);  // handle numbers are never reused
  EXPECT_EQ(S->FileOpen("missing", kModeReadWrite, "", "", ""), -1);
}

TEST_F(TContainerTest, PositionsNearTheTopOfTheRangeMoveNoBytes) {
  auto S = Create();
  Put(*S, "f", Pattern(100, 4));
  const int32_t H = S->FileOpen("f", kModeReadWrite, "", "", "");
  uint8_t C[2] = {};
  // Adding a count to a position this high would pass the end of the 64-bit range. The read and
  // the write below must notice that and move nothing instead of wrapping to a negative position.
  EXPECT_EQ(S->FileSeek(H, 0, INT64_MAX), INT64_MAX);
  EXPECT_EQ(S->FileRead(H, C, 2), 0);
  EXPECT_EQ(S->FileWrite(H, C, 2), 0);
  EXPECT_EQ(S->FileSeek(H, 1, INT64_MAX), INT64_MAX);  // stops at the end of the range
  EXPECT_EQ(S->FileSeek(H, 0, INT64_MIN), INT64_MIN);
  // The lower end holds in the same way: one step back from INT64_MIN stays there.
  EXPECT_EQ(S->FileSeek(H, 1, -1), INT64_MIN);
  // The file has 100 bytes, so the sum would be 100 above the top of the range and is held at the
  // top.
  EXPECT_EQ(S->FileSeek(H, 2, INT64_MAX), INT64_MAX);
  S->FileClose(H);
  for (uint8_t Method : {0, 1}) {
    SCOPED_TRACE(int(Method));
    {
      TSFSFileStream F(S.get(), "s", kModeCreate, "", "", "", Method);
      F.WriteBuffer(C, 2);
    }
    // Opened with method 0, yet the file keeps the method it was created with, which is why the
    // two rounds behave differently below.
    TSFSFileStream F(S.get(), "s", kModeReadWrite, "", "", "", 0);
    // Two bytes from here would end at INT64_MAX + 1.
    F.Seek(INT64_MAX - 1, soBeginning);
    EXPECT_EQ(F.Read(C, 2), 0);
    if (Method == 0) {
      EXPECT_EQ(F.Write(C, 2), 0);
    } else {
      EXPECT_THROW(F.Write(C, 2), Exception);  // past 4 GiB of stored bytes
    }
  }
  // The refused writes through the handle must have left the content alone.
  EXPECT_EQ(Get(*S, "f"), Pattern(100, 4));
}

// The block count of a compressed file raised past the blocks it holds, as an
// interrupted write leaves it.
TEST_F(TContainerTest, AShortBlockChainIsCutOnDiskUnlessTheContainerIsReadOnly) {
  const std::vector<uint8_t> Content = Pattern(1000, 5);
  // Reads the block count as it lies in the archive, four bytes from offset 12 of the stored file
  // with the lowest first. It uses a raw handle, because opening a file stream could repair the
  // very value to be looked at.
  auto StoredCount = [](TSingleFileSystem& S) {
    const int32_t H = S.FileOpen("c", kModeReadOnly, "", "", "");
    uint8_t B[4] = {};
    S.FileSeek(H, 0, 12);
    S.FileRead(H, B, 4);
    S.FileClose(H);
    return static_cast<int32_t>(Le32(B));
  };
  {
    auto S = Create(1);
    {
      TSFSFileStream F(S.get(), "c", kModeCreate, "", "", "", 0);
      F.WriteBuffer(Content.data(), 1000);
    }
    const int32_t H = S->FileOpen("c", kModeReadWrite, "", "", "");
    // The 1000 bytes fill a single block, so a count of three promises two blocks that do not
    // exist.
    const uint8_t Three[4] = {3, 0, 0, 0};
    S->FileSeek(H, 0, 12);
    ASSERT_EQ(S->FileWrite(H, Three, 4), 4);
    S->FileClose(H);
  }
  {
    auto S = Open(kModeReadOnly);
    TSFSFileStream F(S.get(), "c", kModeReadWrite, "", "", "", 0);  // no repair, no error
    EXPECT_EQ(F.Inner().BlockCount(), 1);
    EXPECT_EQ(StoredCount(*S), 3);
  }
  auto S = Open();
  {
    // The stream is read-only and the stored count is corrected all the same: what decides is the
    // mode of the container, not that of the stream. In the round before it was the other way
    // about, and the stored count stayed at 3.
    TSFSFileStream F(S.get(), "c", kModeReadOnly, "", "", "", 0);
    EXPECT_EQ(F.Inner().BlockCount(), 1);
  }
  EXPECT_EQ(StoredCount(*S), 1);
  EXPECT_EQ(Get(*S, "c"), Content);
}

// A page-map page lists 1016 data pages (about 4 MB). Files of several map
// pages, grown in steps side by side and again after reopening, must read back
// from the stored maps, not only from the ones cached while writing.
TEST_F(TContainerTest, FilesOfSeveralMapPagesReadBackAfterReopening) {
  // 12 MiB take 3097 data pages and so four map pages, as three of them list only 3048. 9 MiB take
  // 2323 data pages and three map pages.
  std::map<std::string, std::vector<uint8_t>> Files{{"a", Pattern(12 << 20, 50)}, {"b", Pattern(9 << 20, 51)}};
  constexpr size_t kStep = 1 << 20;
  auto Append = [](TSingleFileSystem& S, const std::string& Name, const uint8_t* Data, size_t Size) {
    // The file is opened and closed for every step, so each append has to find the end of the file
    // and its last map page again.
    const int32_t H = S.FileOpen(Name, S.FileExists(Name) ? kModeReadWrite : kModeCreate, "", "", "");
    S.FileSeek(H, 2, 0);
    EXPECT_EQ(S.FileWrite(H, Data, static_cast<int32_t>(Size)), static_cast<int32_t>(Size)) << Name;
    S.FileClose(H);
  };
  {
    auto S = Create();
    // Steps of 1 MiB go to the two files in turn, which mixes their pages in the archive. The loop
    // runs to the length of "a", the longer file; "b" drops out after nine steps.
    for (size_t At = 0; At < Files["a"].size(); At += kStep)
      for (auto& [Name, Bytes] : Files)
        if (At < Bytes.size()) Append(*S, Name, Bytes.data() + At, std::min(kStep, Bytes.size() - At));
  }
  {
    auto S = Open();
    for (auto& [Name, Bytes] : Files) EXPECT_EQ(Get(*S, Name), Bytes) << Name;
    const std::vector<uint8_t> More = Pattern(5 << 20, 52);
    // Grows "b" to 14 MiB, 3613 pages, so its fourth map page is linked to a chain that was loaded
    // from disk.
    Append(*S, "b", More.data(), More.size());
    Files["b"].insert(Files["b"].end(), More.begin(), More.end());
  }
  auto S = Open(kModeReadOnly);
  for (auto& [Name, Bytes] : Files) EXPECT_EQ(Get(*S, Name), Bytes) << Name;
  EXPECT_TRUE(CheckContainer(Archive(), "").Clean());
}

// Pages a write appends and fills from their first byte are not written
// empty first. Their stored bytes must be those of the same write onto pages
// that a size change made empty: data, then zeros to the page's end; pages
// the write skips over stay empty pages.
TEST_F(TContainerTest, AppendedPagesHoldWhatWritingOverEmptyPagesLeaves) {
  const struct {
    const char* What;
    int64_t Offset;
    int32_t Length;
  } kCases[] = {
      {"whole pages", 0, 3 * kData},
      {"a partial last page", 0, 2 * kData + 100},
      {"a gap, starting inside a page", 5 * kData + 7, 300},
      {"a gap of whole pages", 2 * kData, 2 * kData + 1},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.What);
    const std::vector<uint8_t> Data = Pattern(static_cast<size_t>(C.Length), 90);
    std::vector<std::vector<uint8_t>> Stored[2];
    // Way 0 writes straight past the end of the file; way 1 first sets the final size, so the same
    // write lands on pages that already exist.
    for (int Way = 0; Way < 2; ++Way) {
      std::filesystem::remove(Archive());
      auto S = Create();
      const int32_t H = S->FileOpen("f", kModeCreate, "", "", "");
      if (Way == 1) S->FileSetSize(H, C.Offset + C.Length);  // empty pages first
      S->FileSeek(H, 0, C.Offset);
      ASSERT_EQ(S->FileWrite(H, Data.data(), C.Length), C.Length);
      S->FileClose(H);
      TDirRecord R = Record(*S, "f");
      TIntegerArray Pages(0, 10, 100);
      ASSERT_TRUE(S->PageMapManager().GetPageList(R, false, Pages, R.Size, 0));
      // Closes the container so that its host file is complete before it is read.
      S.reset();
      const std::vector<uint8_t> Host = ReadFileBytes(Archive());
      // Pages are compared whole, header included, and in file order. Their numbers are left out
      // of the comparison, so only the content has to agree between the two ways.
      for (const int32_t P : Pages.Items()) {
        const auto At = static_cast<size_t>(kPartHeader + int64_t{P} * kPage);
        ASSERT_LE(At + kPage, Host.size());
        Stored[Way].emplace_back(Host.begin() + static_cast<std::ptrdiff_t>(At),
                                 Host.begin() + static_cast<std::ptrdiff_t>(At + kPage));
      }
    }
    EXPECT_EQ(Stored[0], Stored[1]);
  }
}

// Whole pages of a large read go straight to the caller's buffer. They must
// still show what the open update wrote and not yet committed, and a damaged
// page must end the read there, in a read-only and in a writable open.
TEST_F(TContainerTest, LargeReadsSeeUncommittedWritesAndStopAtDamage) {
  constexpr int32_t kPages = 100;
  std::vector<uint8_t> Bytes = Pattern(kPages * kData - 10, 70);
  std::vector<int32_t> DataPages;
  {
    auto S = Create();
    Put(*S, "f", Bytes);
    // From here to Commit the new bytes belong to an open update, and a read that went past it to
    // the pages on disk would return the old ones.
    S->BeginUpdate();
    const std::vector<uint8_t> Middle = Pattern(30 * kData + 5, 71);
    const int32_t H = S->FileOpen("f", kModeReadWrite, "", "", "");
    // The write covers the last 3 bytes of page 39 of the file, pages 40 to 69 whole and 2 bytes
    // of page 70: 3 + 30 * 4064 + 2. This mixes partly and wholly changed pages.
    S->FileSeek(H, 0, 40 * kData - 3);
    ASSERT_EQ(S->FileWrite(H, Middle.data(), static_cast<int32_t>(Middle.size())), static_cast<int32_t>(Middle.size()));
    std::copy(Middle.begin(), Middle.end(), Bytes.begin() + 40 * kData - 3);
    // Starting at 1 makes the first page a partial copy, while whole pages follow it.
    S->FileSeek(H, 0, 1);
    std::vector<uint8_t> Got(Bytes.size() - 1);
    ASSERT_EQ(S->FileRead(H, Got.data(), static_cast<int32_t>(Got.size())), static_cast<int32_t>(Got.size()));
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Bytes.begin() + 1));
    S->FileClose(H);
    ASSERT_TRUE(S->Commit());
    TDirRecord R = Record(*S, "f");
    TIntegerArray Pages(0, 10, 100);
    ASSERT_TRUE(S->PageMapManager().GetPageList(R, false, Pages, R.Size, 0));
    DataPages.assign(Pages.Items().begin(), Pages.Items().end());
  }
  ASSERT_GE(DataPages.size(), 60u);
  const uint8_t Flip[] = {0x01};
  // Damages the page with index 57 in the file, counted from 0, so the 57 pages before it stay
  // readable.
  PatchFileBytes(Archive(), kPartHeader + DataPages[57] * kPage + 32 + 100, Flip);
  for (const uint16_t Mode : {kModeReadOnly, kModeReadWrite}) {
    SCOPED_TRACE(Mode);
    auto S = Open(Mode);
    const int32_t H = S->FileOpen("f", kModeReadOnly, "", "", "");
    std::vector<uint8_t> Got(Bytes.size());
    // The count stops at the last whole page before the damage, 57 * 4064 = 231648 bytes. A short
    // count alone could also mean the end of the file, so LastError has to be looked at as well.
    EXPECT_EQ(S->FileRead(H, Got.data(), static_cast<int32_t>(Got.size())), 57 * kData);
    EXPECT_EQ(S->LastError, -11);
    EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + 57 * kData, Bytes.begin()));
    S->FileClose(H);
  }
}

// Headers the format allows that this system never writes: any page size from
// 544 bytes (odd ones leave remainders in checksum words, map bits, records and
// cipher blocks), and a first extent behind page 1 (the map pages lie relative
// to it, and the pages before it are never handed out).
TEST_F(TContainerTest, ForeignGeometriesReadWriteAndCheckClean) {
  const struct {
    int32_t PageSize, FirstExtentPageNo;
    const char* Password;
  } kCases[] = {{545, 1, ""}, {1027, 1, "pw"}, {4099, 1, ""}, {4096, 3, ""}, {4099, 2, "pw"}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(::testing::Message() << C.PageSize << " bytes, first extent " << C.FirstExtentPageNo);
    {
      // Builds the container one layer down, where page size and first extent can be chosen. The
      // header is saved after both are set, and the object is gone before the file system opens
      // the archive.
      TPageFileManager Made(Archive(), kModeCreate, C.Password, "", "", 0, C.PageSize, 8, -1);
      Made.Header().FirstExtentPageNo = C.FirstExtentPageNo;
      if (C.FirstExtentPageNo > 1) {
        // The pages in front of the first extent have to exist: with a first extent at page 3
        // these are pages 1 and 2.
        ASSERT_TRUE(Made.AddPages(C.FirstExtentPageNo - 1));
      }
      Made.SaveHeader();
    }
    const std::map<std::string, std::vector<uint8_t>> Files{{"a", Pattern(9000, 60)}, {"d\\b", Pattern(50000, 61)}};
    {
      // No page size is passed here; it has to come from the header just saved.
      TSingleFileSystem S(Archive(), kModeReadWrite, C.Password, "", "", 0);
      ASSERT_TRUE(S.ForceDirectories("d"));
      for (const auto& [Name, Bytes] : Files) Put(S, Name, Bytes);
      // The first page of the PFS map lies at the start of the first extent, wherever the header
      // puts that.
      EXPECT_EQ(S.FreeSpaceManager().PFSPageMap[0], C.FirstExtentPageNo);
    }
    const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
    // For 4096-byte pages and a first extent at page 3 this covers host offsets 4376 to 12567.
    // With a first extent at page 1 the range is empty.
    for (int64_t I = kPartHeader + C.PageSize; I < kPartHeader + int64_t{C.PageSize} * C.FirstExtentPageNo; ++I)
      ASSERT_EQ(Raw[static_cast<size_t>(I)], 0) << "pages before the first extent stay unused";
    TSingleFileSystem S(Archive(), kModeReadOnly, C.Password, "", "", 0);
    for (const auto& [Name, Bytes] : Files) EXPECT_EQ(Get(S, Name), Bytes) << Name;
    const TCheckReport Report = CheckContainer(Archive(), C.Password);
    EXPECT_TRUE(Report.Clean()) << (Report.Findings.empty() ? "" : FormatFinding(Report.Findings[0]));
  }
}

TEST_F(TContainerTest, SizesGrowAndShrinkAndReleasePages) {
  auto S = Create();
  int32_t H = S->FileOpen("f", kModeCreate, "", "", "");
  // Returns the new size, 3 * 4064 + 5 = 12197. The space gained this way must read as zeros.
  EXPECT_EQ(S->FileSetSize(H, 3 * kData + 5), 3 * kData + 5);
  EXPECT_EQ(Record(*S, "f").Size, 3 * kData + 5);
  std::vector<uint8_t> Z(3 * kData + 5);
  S->FileSeek(H, 0, 0);
  EXPECT_EQ(S->FileRead(H, Z.data(), static_cast<int32_t>(Z.size())), static_cast<int32_t>(Z.size()));
  EXPECT_EQ(Z, std::vector<uint8_t>(Z.size(), 0));
  EXPECT_EQ(S->FileSetSize(H, 10), 10);
  EXPECT_EQ(S->FileSetSize(H, 0), 0);
  // An empty file has no map page any more, and -1 in the record says so.
  EXPECT_EQ(Record(*S, "f").FirstMapPageNo, -1);
  S->FileClose(H);
}

TEST_F(TContainerTest, RecordFieldsAfterWritesAndDates) {
  // 2024-03-05 10:00:00 UTC, on the clock the container reads.
  SetClock([] { return int64_t{1709632800} * 1000000; });
  TTimeZone Zone("UTC");
  auto S = Create();
  Put(*S, "f", Pattern(10, 4));
  TDirRecord R = Record(*S, "f");
  EXPECT_EQ(R.LastWriteTime, UnixMicrosToFileTime(int64_t{1709632800} * 1000000));
  EXPECT_EQ(R.Attributes, 0);
  EXPECT_EQ(S->FileSetAttr("f", 33), 0);
  EXPECT_EQ(S->FileSetAttr("nope", 33), -1);
  int32_t H = S->FileOpen("f", kModeReadWrite, "", "", "");
  // 2010-01-02 03:04:06 local (here UTC).
  int32_t Dos = ((2010 - 1980) << 25) | (1 << 21) | (2 << 16) | (3 << 11) | (4 << 5) | 3;
  // The high word is the date and the low word the time, with the seconds halved: the 3 at the end
  // stands for 6 seconds.
  EXPECT_EQ(S->FileSetDate(H, Dos), 0);
  // All bits set in both words would mean month 15 and hour 31, so no such date exists and the
  // record has to stay as it was.
  EXPECT_EQ(S->FileSetDate(H, 0x7FFF0000 | 0xFFFF), -1);
  S->FileClose(H);
  R = Record(*S, "f");
  int64_t Expected = 0;
  ASSERT_TRUE(DosDateTimeToFileTime(static_cast<uint16_t>(Dos >> 16), static_cast<uint16_t>(Dos), Expected));
  EXPECT_EQ(R.LastWriteTime, Expected);
  EXPECT_EQ(R.Attributes, 33);
  // This fixture has no TearDown that resets the clock, so later tests in the process would
  // otherwise run at this time.
  SetClock(nullptr);
}

TEST_F(TContainerTest, FoldersNonEmptyFolderStaysAndTrailingSeparators) {
  auto S = Create();
  EXPECT_TRUE(S->ForceDirectories("a\\b\\c\\"));
  EXPECT_TRUE(S->ChangeDir("a/b"));
  EXPECT_EQ(S->GetCurrentDir(), "\\a\\b");
  // The path is relative to the current folder, so the file lands in \a\b\c.
  Put(*S, "c\\file.txt", Pattern(5, 5));
  EXPECT_TRUE(S->FileExists("/a/b/c/file.txt"));
  EXPECT_FALSE(S->DeleteFile("c"));  // still holds an entry
  EXPECT_TRUE(S->FileExists("c"));
  EXPECT_TRUE(S->DeleteFile("c/file.txt"));
  EXPECT_TRUE(S->DeleteFile("c"));
  std::vector<TEntryInfo> Entries;
  ASSERT_TRUE(S->ListFolder("\\a", Entries));
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Name, "b");
  EXPECT_TRUE(Entries[0].IsDirectory);
  // Names are stored one level at a time. A separator left in a record, say from the trailing one
  // given to ForceDirectories, would make an entry that a path lookup splits and cannot find.
  for (int32_t I = 0; I < S->DIRManager().ItemCount(); ++I) {
    std::string Name(RecordName(S->DIRManager().GetItem(I)));
    EXPECT_EQ(Name.find_first_of("\\/"), std::string::npos) << Name;
  }
}


// The parameter is the default compression method of the container.
class TImportTest : public TContainerTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TImportTest, ImportsATreeAndReadsItBack) {
  std::map<std::string, std::vector<uint8_t>> Files = {
      {"top.txt", Pattern(3000, 10)},
      {"docs/readme.txt", Pattern(70000, 11)},
      {"docs/deep/er/still.bin", Pattern(5, 12)},
      {"docs/empty.dat", {}},
      {"docs/looks.bin", [] {  // would read back as a compressed file if stored as it is
         std::vector<uint8_t> B = Pattern(300, 14);
         std::memcpy(B.data(), "AACS", 4);
         return B;
       }()},
      {"big/large.bin", Pattern(1700000, 13)},  // several blocks for every method
  };
  for (auto& [Rel, Bytes] : Files) WriteDisk(Rel, Bytes);
  ::mkdir(FTemp.File("src/emptydir").c_str(), 0755);
  {
    auto S = Create(GetParam());
    std::vector<double> Progress;
    S->OnImportProgress = [&](TSingleFileSystem&, bool&, double P) { Progress.push_back(P); };
    // The five folders are docs, docs/deep, docs/deep/er, big and emptydir. Folders count as
    // entries too, even an empty one.
    int32_t N = S->ImportFiles(FTemp.File("src/"), "", 63, true, kImportOverwrite, false);
    EXPECT_EQ(N, 11);  // 6 files and 5 folder entries
    EXPECT_EQ(Progress.front(), 0);
    EXPECT_EQ(Progress.back(), 100);
    EXPECT_EQ(S->GetCurrentDir(), "\\");
  }
  auto S = Open(kModeReadOnly);
  for (auto& [Rel, Bytes] : Files) {
    SCOPED_TRACE(Rel);
    std::string Name = Rel;
    for (auto& C : Name)
      if (C == '/') C = '\\';
    ASSERT_TRUE(S->FileExists(Name));
    EXPECT_EQ(Get(*S, Name), Bytes);
    EXPECT_EQ(Record(*S, Name).Attributes, 32);
  }
  EXPECT_TRUE(S->FileExists("emptydir"));
  // Random access into the middle of the multi-block file.
  TSFSFileStream F(S.get(), "big/large.bin", kModeReadOnly, "", "", "", 0);
  // The stream is opened with method 0, so the method reported here was read from the stored file.
  EXPECT_EQ(F.Inner().Method(), GetParam());
  const auto& Big = Files["big/large.bin"];
  std::mt19937 R(7);
  for (int I = 0; I < 6; ++I) {
    // Keeping 5000 bytes clear of the end lets every chunk be read in full. The generator has a
    // fixed seed, so the offsets are the same in each run.
    int64_t At = R() % (Big.size() - 5000);
    F.Seek(At, soBeginning);
    std::vector<uint8_t> Chunk(5000);
    F.ReadBuffer(Chunk.data(), 5000);
    EXPECT_EQ(0, std::memcmp(Chunk.data(), Big.data() + At, 5000)) << At;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, TImportTest, ::testing::Values(0, 1, 2, 5, 7, 8, 9));

TEST_F(TContainerTest, ImportPoliciesMaskAbortAndMissingSource) {
  WriteDisk("a.txt", Pattern(10, 20));
  WriteDisk("b.txt", Pattern(10, 21));
  WriteDisk("c.bin", Pattern(10, 22));
  WriteDisk("x.txt/inner.txt", Pattern(10, 23));  // a folder whose name matches the mask
  WriteDisk("sub/skip.txt", Pattern(10, 24));      // a folder that does not
  auto S = Create();
  // The four are a.txt, b.txt, the folder x.txt and the file in it. The mask applies to folders as
  // well: sub does not match, so it is not entered and its skip.txt is never seen, although that
  // name would match.
  EXPECT_EQ(S->ImportFiles(FTemp.File("src/*.txt"), "", 63, true, kImportOverwrite, false), 4);
  EXPECT_TRUE(S->FileExists("a.txt"));
  EXPECT_TRUE(S->FileExists("x.txt\\inner.txt"));
  EXPECT_FALSE(S->FileExists("c.bin"));
  EXPECT_FALSE(S->FileExists("sub"));

  // Policy 1 leaves existing names alone; policy 2 asks.
  WriteDisk("a.txt", Pattern(10, 30));
  S->ImportFiles(FTemp.File("src/a.txt"), "", 63, false, kImportSkip, false);
  // The disk file now has the bytes of seed 30, so finding those of seed 20 shows that the entry
  // was left alone.
  EXPECT_EQ(Get(*S, "a.txt"), Pattern(10, 20));
  std::vector<std::string> Asked;
  S->OnConfirmOverwrite = [&](TSingleFileSystem&, const std::string& Name, const std::string&, bool& Overwrite) {
    Asked.push_back(Name);
    Overwrite = true;
  };
  S->ImportFiles(FTemp.File("src/a.txt"), "", 63, false, kImportAsk, false);
  EXPECT_EQ(Asked, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Get(*S, "a.txt"), Pattern(10, 30));

  // Abort after the first entry: result 1, the final report still fires.
  std::vector<double> Reports;
  S->OnImportProgress = [&](TSingleFileSystem&, bool& Abort, double P) {
    Reports.push_back(P);
    // The first report is the 0 before any entry, so the second one comes after a.txt and stops
    // the import before b.txt.
    if (Reports.size() == 2) Abort = true;
  };
  EXPECT_EQ(S->ImportFiles(FTemp.File("src/*.*"), "target", 63, false, kImportOverwrite, false), 1);
  EXPECT_EQ(Reports.back(), 100);
  EXPECT_EQ(S->GetCurrentDir(), "\\");
  EXPECT_TRUE(S->FileExists("target\\a.txt"));
  EXPECT_FALSE(S->FileExists("target\\b.txt"));

  S->OnImportProgress = nullptr;
  // Moves away from the root first, so the last check can tell a folder that was kept from one
  // that was reset.
  S->ChangeDir("target");
  EXPECT_EQ(S->ImportFiles(FTemp.File("nowhere/*.*"), "", 63, true, kImportOverwrite, false), 0);
  EXPECT_EQ(S->GetCurrentDir(), "\\target");
}

// Disk names are UTF-8; the archive keeps the bytes of its code page, as its
// own program on Windows writes them.
TEST_F(TContainerTest, ImportStoresNamesInTheCodePageAndRefusesWhatItCannotHold) {
  WriteDisk("Größe.xml", Pattern(10, 40));
  WriteDisk("Ärger/Übung.txt", Pattern(10, 41));
  {
    auto S = Create();
    EXPECT_EQ(S->CodePage().Number(), 1252);
    // Two files and the folder Ärger.
    EXPECT_EQ(S->ImportFiles(FTemp.File("src/"), "", 63, true, kImportOverwrite, false), 3);
    EXPECT_EQ(S->LastError, 0);
    EXPECT_EQ(Get(*S, "\x47\x72\xF6\xDF\x65\x2E\x78\x6D\x6C"), Pattern(10, 40));
    // The literal is split before "bung" because b is a hex digit and would be taken into the
    // escape.
    EXPECT_EQ(Get(*S, "\xC4rger\\\xDC" "bung.txt"), Pattern(10, 41));
    // The engine compares bytes in the name order: ö and Ö are one name.
    EXPECT_TRUE(S->FileExists("GR\xD6\xDF" "E.XML"));
    std::string Stored, Back;
    ASSERT_TRUE(S->NameFromUtf8("Größe.xml", Stored));
    ASSERT_TRUE(S->NameToUtf8(Stored, Back));
    EXPECT_EQ(Back, "Größe.xml");
    EXPECT_FALSE(S->NameFromUtf8("Файл.txt", Stored));
    // 0x81 is not assigned in Windows-1252, so the name cannot be turned into UTF-8.
    EXPECT_FALSE(S->NameToUtf8("x\x81", Back));
  }
  // Clears the source, so the next import meets only the Cyrillic name.
  std::filesystem::remove_all(FTemp.File("src"));
  WriteDisk("Файл.txt", Pattern(10, 42));
  for (const int32_t CodePage : {1252, 1251}) {
    SCOPED_TRACE(CodePage);
    TContainerSettings Settings;
    Settings.CodePage = CodePage;
    TSingleFileSystem S(Archive(), kModeCreate, "", "", "", 0, Settings);
    // The result counts entries tried, not stored: it is 1 for both code pages, though 1252 has no
    // Cyrillic letters and stores nothing. Only LastError shows the difference.
    const int32_t Tried = S.ImportFiles(FTemp.File("src/*.*"), "", 63, true, kImportOverwrite, false);
    EXPECT_EQ(Tried, 1);
    std::vector<TEntryInfo> Entries;
    ASSERT_TRUE(S.ListFolder("/", Entries));
    if (CodePage == 1252) {
      EXPECT_EQ(S.LastError, ToCode(TResultCode::BadName));
      EXPECT_TRUE(Entries.empty());
    } else {
      ASSERT_EQ(Entries.size(), 1u);
      EXPECT_EQ(Entries[0].Name, "\xD4\xE0\xE9\xEB.txt");
    }
  }
  TContainerSettings Bad;
  Bad.CodePage = 437;
  EXPECT_THROW(TSingleFileSystem(Archive(), kModeCreate, "", "", "", 0, Bad), Exception);
}

// Without a setting the code page follows the name order: Turkish names are
// Windows-1254 bytes, as the order's own table is.
TEST_F(TContainerTest, TheTurkishNameOrderTakesItsCodePage) {
  // Has to come before Create, which takes the code page from the name order in force.
  InitNameCompare(kLocaleTurkish);
  WriteDisk("ığüşöç İ", Pattern(10, 43));
  {
    auto S = Create();
    EXPECT_EQ(S->CodePage().Number(), 1254);
    EXPECT_EQ(S->ImportFiles(FTemp.File("src/"), "", 63, true, kImportOverwrite, false), 1);
    // The bytes 0xFD, 0xF0, 0xFE and 0xDD are ı, ğ, ş and İ in Windows-1254 but other letters in
    // 1252, so a wrong code page cannot pass here.
    EXPECT_EQ(Get(*S, "\xFD\xF0\xFC\xFE\xF6\xE7 \xDD"), Pattern(10, 43));
  }
  // The name order holds for the whole process; left Turkish, it would change lookups and code
  // pages in later tests.
  InitNameCompareFromEnvironment();
}

TEST_F(TContainerTest, OverwriteGrowAndShrinkACompressedFile) {
  auto S = Create(1);
  // A is the model of the file: each change made through the stream is repeated on it, and the two
  // are compared after reopening the stream.
  std::vector<uint8_t> A = Pattern(600000, 40);
  {
    TSFSFileStream F(S.get(), "c.bin", kModeCreate, "", "", "", 0);
    F.WriteBuffer(A.data(), static_cast<int32_t>(A.size()));
    EXPECT_GT(F.Inner().CompressionRatio(), 0);
  }
  {
    TSFSFileStream F(S.get(), "c.bin", kModeReadWrite, "", "", "", 0);
    std::vector<uint8_t> Noise(1000);
    std::mt19937 R(1);
    for (auto& X : Noise) X = static_cast<uint8_t>(R());
    F.Seek(100, soBeginning);
    F.WriteBuffer(Noise.data(), 1000);  // compresses worse: the blocks behind move
    std::memcpy(A.data() + 100, Noise.data(), 1000);
    // Growing must fill the new 100000 bytes with zeros, just as resize does for A.
    F.SetSize(700000);
    A.resize(700000);
    F.SetSize(300001);
    A.resize(300001);
  }
  EXPECT_EQ(Get(*S, "c.bin"), A);
  TSFSFileStream Ro(S.get(), "c.bin", kModeReadOnly, "", "", "", 0);
  uint8_t X = 0;
  // A read-only stream throws on a change, where a raw handle reports failure through its result.
  EXPECT_THROW(Ro.Write(&X, 1), Exception);
  EXPECT_THROW(Ro.SetSize(0), Exception);
}

TEST_F(TContainerTest, RenameMovesEntriesAndRefusesWhatOtherOperationsRefuse) {
  {
    auto S = Create();
    ASSERT_TRUE(S->ForceDirectories("a\\b"));
    Put(*S, "a\\f", Pattern(5000, 1));
    Put(*S, "g", Pattern(7, 2));
    Put(*S, "o", Pattern(3, 3));
    // Stays open through the whole table, so the row that renames "o" is refused; the rename
    // succeeds once the handle is closed.
    const int32_t Open = S->FileOpen("o", kModeReadOnly, "", "", "");
    ASSERT_GE(Open, 0);
    // Kept to show later that renaming changes the record in place. A copy with a later delete
    // would give the entry another index.
    const int32_t IndexOfF = S->DIRManager().FindItem("a\\f");
    const struct {
      const char* From;
      const char* To;
      int32_t Result;
    } kCases[] = {
        {"a\\f", "a/f2", 0},              // a new name
        {"g", "/a/b/g", 0},               // a new folder
        {"a/f2", "A/F2", 0},              // onto itself: a change of case
        {"a/F2", "a/b/G", ToCode(TResultCode::Exists)},    // names compare without case
        {"o", "o2", ToCode(TResultCode::EntryOpen)},
        {"a", "a/b/a", ToCode(TResultCode::IntoItself)},
        {"a", "a", 0},
        {"a/b", "a/b/x", ToCode(TResultCode::IntoItself)},
        {"a/b/g", "", ToCode(TResultCode::BadName)},
        {"a/b/g", "/", ToCode(TResultCode::BadName)},
        {"a/b/g", "a/..", ToCode(TResultCode::BadName)},
        {"a/b/g", "a/.", ToCode(TResultCode::BadName)},
        {"a/b/g", "nowhere/g", ToCode(TResultCode::NoFolder)},
        {"a/b/g", "a/F2/g", ToCode(TResultCode::NoFolder)},  // a file is no folder
        {"missing", "m", ToCode(TResultCode::NotFound)},
        {"/", "root", ToCode(TResultCode::NotFound)},
        {"a", "z", 0},                    // a folder goes with everything in it
    };
    // The rows build on one another and must stay in this order: "g", for instance, is found at
    // a/b/g only because the second row moved it there, and the last row takes all of it along to
    // "z".
    for (const auto& C : kCases) {
      SCOPED_TRACE(testing::Message() << C.From << " -> " << C.To);
      EXPECT_EQ(S->RenameFile(C.From, C.To), C.Result);
    }
    EXPECT_EQ(S->DIRManager().FindItem("z\\F2"), IndexOfF);  // the same record
    S->FileClose(Open);
    EXPECT_EQ(S->RenameFile("o", "z/b/o"), 0);
  }
  auto S = Open();
  EXPECT_EQ(Get(*S, "/z/F2"), Pattern(5000, 1));
  EXPECT_EQ(Get(*S, "/z/b/g"), Pattern(7, 2));
  EXPECT_EQ(Get(*S, "/z/b/o"), Pattern(3, 3));
  for (const char* Gone : {"a", "g", "o", "z/f"}) EXPECT_FALSE(S->FileExists(Gone)) << Gone;
  std::vector<TEntryInfo> Entries;
  ASSERT_TRUE(S->ListFolder("/", Entries));
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Name, "z");
  ASSERT_TRUE(S->ListFolder("z/b", Entries));
  EXPECT_EQ(Entries.size(), 2u);
  // Closes the container before the check opens the archive by itself.
  S.reset();
  EXPECT_TRUE(CheckContainer(Archive(), "").Clean());
}

TEST_F(TContainerTest, ReadAtLeavesThePositionAndReportsFailures) {
  TContainerSettings Settings;
  Settings.UpdateAccessTime = false;
  const std::vector<uint8_t> B = Pattern(3 * kData + 10, 4);
  {
    auto S = Create();
    Put(*S, "f", B);
  }
  TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0, Settings);
  const int64_t Accessed = Record(S, "f").LastAccessTime;
  SetClock([] { return int64_t{3'000'000'000} * 1000000; });  // far later: an update of the time would show
  const int32_t H = S.FileOpen("f", kModeReadOnly, "", "", "");
  ASSERT_GE(H, 0);
  EXPECT_EQ(Record(S, "f").LastAccessTime, Accessed);
  SetClock(nullptr);
  // Any position other than 0 will do; it is asked for again after the reads to show that
  // FileReadAt did not move it.
  S.FileSeek(H, 0, 7);
  // The file has 3 * 4064 + 10 bytes. The second read crosses from the first page into the next;
  // the third asks for more than is left and gets 4064 + 5 = 4069 bytes. Starting at or past the
  // end gives 0, while a negative offset or count is an error.
  const struct {
    int64_t Offset;
    int32_t Count, Result;
  } kReads[] = {{0, 10, 10}, {kData - 3, 10, 10}, {2 * kData + 5, 3 * kData, kData + 5}, {int64_t(B.size()), 5, 0},
                {1LL << 40, 5, 0}, {-1, 5, ToCode(TResultCode::BadSize)}, {0, -1, ToCode(TResultCode::BadSize)}, {0, 0, 0}};
  for (const auto& R : kReads) {
    SCOPED_TRACE(testing::Message() << "at " << R.Offset << " count " << R.Count);
    // The table holds a negative count, which would turn into a huge size if it were converted as
    // it is.
    std::vector<uint8_t> Got(size_t(std::max(R.Count, 0)));
    EXPECT_EQ(S.FileReadAt(H, R.Offset, Got.data(), R.Count), R.Result);
    if (R.Result > 0) {
      EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + R.Result, B.begin() + R.Offset));
    }
  }
  EXPECT_EQ(S.FileSeek(H, 1, 0), 7);
  uint8_t Byte = 0;
  EXPECT_EQ(S.FileReadAt(99, 0, &Byte, 1), ToCode(TResultCode::UnknownHandle));

  // A damaged data page fails the whole read instead of ending the file early.
  const int32_t Page = [&] {
    TIntegerArray Pages(0, 10, 25);
    TDirRecord R = Record(S, "f");
    // Asks for one byte at offset 4064, so the list holds just the second data page of the file.
    S.PageMapManager().GetPageList(R, false, Pages, 1, kData);
    return Pages[0];
  }();
  S.FileClose(H);
  {
    std::fstream F(Archive(), std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(kPartHeader + int64_t(Page) * kPage + 100);
    // The content consists of the letters a to g, 0x61 to 0x67, so 0x55 differs from whatever byte
    // was there.
    F.put('\x55');
  }
  TSingleFileSystem Damaged(Archive(), kModeReadOnly, "", "", "", 0);
  const int32_t D = Damaged.FileOpen("f", kModeReadOnly, "", "", "");
  std::vector<uint8_t> Got(2 * kData);
  // The first page is intact, but the result is the error and not 4064. FileRead, by contrast,
  // returns the bytes before the damage and sets LastError.
  EXPECT_EQ(Damaged.FileReadAt(D, 0, Got.data(), 2 * kData), -11);
  // This read does not touch the damaged page and so succeeds.
  EXPECT_EQ(Damaged.FileReadAt(D, 0, Got.data(), kData), kData);
}

TEST_F(TContainerTest, StreamCreationErrors) {
  auto S = Create();
  try {
    // The check for a missing file system must come before anything is opened. The text names the
    // class whose constructor does the check, not the one created here.
    TSFSFileStream F(nullptr, "x", kModeCreate, "", "", "", 0);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TSFSAdvancedFileStream.Create - SingleFileSystem = nil.");
  }
  try {
    TSFSFileStream F(S.get(), "no\"pe", kModeReadOnly, "", "", "", 0);
    FAIL();
  } catch (const Exception& E) {
    // The name is quoted in the message and a quote within it is doubled, so no"pe appears as
    // "no""pe".
    EXPECT_STREQ(E.what(), "TSFSUserFileStream.Create - unable to open file \"no\"\"pe\"");
  }
}

}  // namespace
}  // namespace sfs
