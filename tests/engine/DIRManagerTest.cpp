/*
 * Tests the directory of an SFS container: adding, finding, reusing, opening and reloading
 * 512-byte records kept in a chain of pages. The fixture stacks a page file manager, a free space
 * manager and the directory manager on one temporary host file, and a shared fault plan can limit
 * that file's growth or make transfers fail. Tests act through the directory manager, then check
 * its in-memory view, the container header, or the bytes read back after a flush. Derived fixtures
 * damage the closed file before loading it, or repeat one operation under injected faults.
 */
#include "sfs/engine/DIRManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"
#include "support/FaultSweep.h"
#include "support/FaultyFile.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

// Page N starts in the host file at 280 + N * 4096, so page 4, the first directory page in these
// tests, starts at byte 16664.
constexpr int64_t kPartHeaderBytes = 280;
constexpr int64_t kPage = 4096;
// Seven records of 512 bytes give 3584 data bytes. They follow a 32-byte page header, so slot S of
// a page begins at 32 + S * 512.
constexpr size_t kDirData = 7 * 512;          // data bytes of a directory page
constexpr int64_t kFixedClock = 1262401446000000;  // 2010-01-02 03:04:06 UTC, in microseconds

std::vector<int32_t> ToVector(const TIntegerArray& A) { return {A.Items().begin(), A.Items().end()}; }

// Builds a record for AddItem without going through path resolution. A parent of -1 puts it in the
// root, and FirstMapPageNo of -1 is what a record without data carries. A folder is marked twice,
// by IsDirectory and by attribute value 16.
TDirRecord NamedRecord(const std::string& Name, int32_t Parent = -1, bool Folder = false) {
  TDirRecord R;
  ClearRecord(R);
  SetRecordName(R, Name);
  R.ParentID = Parent;
  R.FirstMapPageNo = -1;
  R.IsDirectory = Folder ? 1 : 0;
  R.Attributes = Folder ? 16 : 0;
  return R;
}

// Returns an owned copy, so the name stays valid when the record is a temporary, as in
// NameOf(FDir->GetItem(1)).
std::string NameOf(const TDirRecord& R) { return std::string(RecordName(R)); }

class DIRManagerTest : public TTempDirTest {
 protected:
  void SetUp() override {
    // The clock is fixed before the container is created, so time stamps taken during a test can
    // be compared exactly.
    SetClock([] { return kFixedClock; });
    Open(kModeCreate);
  }
  void TearDown() override {
    Close();
    // The clock is global state; an empty function is set so that the fixed time does not leak
    // into later tests.
    SetClock({});
  }

  // Replaces whatever container is open. The old managers are closed first, so the new ones start
  // from what reached the host file. The directory is loaded while TDIRManager is constructed,
  // which is why a damaged file makes Open itself throw.
  void Open(uint16_t Mode, const std::string& Password = "") {
    Close();
    FPfm = std::make_unique<TPageFileManager>(Path(), Mode, Password, "", "", 0, 4096, 8, -1,
                                              FaultyPartFactory(FPlan));
    FFsm = std::make_unique<TFreeSpaceManager>(*FPfm);
    FDir = std::make_unique<TDIRManager>(*FPfm, *FFsm);
  }
  void Reopen(uint16_t Mode = kModeReadWrite) { Open(Mode); }
  // Tears down in reverse order of construction: the directory was built on the other two managers
  // and the free space manager on the page file. Calling it with nothing open is harmless, as
  // reset on an empty pointer does nothing.
  void Close() {
    FDir.reset();
    FFsm.reset();
    FPfm.reset();
  }
  std::string Path() const { return FTemp.File("c.sfs"); }

  // The stored bytes of page PageNo (header and data), read from the host file.
  std::vector<uint8_t> StoredPage(int32_t PageNo) {
    // Pages may still be held in memory, so they are flushed before the host file is read
    // directly.
    FPfm->FlushAll();
    const std::vector<uint8_t> File = ReadFileBytes(Path());
    const auto From = static_cast<size_t>(kPartHeaderBytes + PageNo * kPage);
    EXPECT_GE(File.size(), From + kPage);
    // EXPECT_GE records a failure but does not stop, so a short file yields a zeroed page instead
    // of iterators past the end.
    if (File.size() < From + kPage) return std::vector<uint8_t>(kPage, 0);
    return {File.begin() + From, File.begin() + From + kPage};
  }
  // The stored container header (256 bytes).
  std::vector<uint8_t> StoredHeader() {
    FPfm->FlushAll();
    const std::vector<uint8_t> File = ReadFileBytes(Path());
    // The container header sits at the start of page 0, directly behind the 280 bytes of the part
    // header.
    return {File.begin() + kPartHeaderBytes, File.begin() + kPartHeaderBytes + 256};
  }

  // Adds root records named Prefix0, Prefix1 and so on. A failed ASSERT_TRUE leaves this helper,
  // not the test that called it.
  void AddNamed(int Count, const std::string& Prefix = "r") {
    for (int I = 0; I < Count; ++I) ASSERT_TRUE(FDir->AddItem(NamedRecord(Prefix + std::to_string(I))));
  }
  // Takes pages directly from the free space manager, bypassing the directory. Tests use it to
  // fill extents, or to see which page an ordinary request would get.
  std::vector<int32_t> TakePages(int32_t Count, int32_t Start, bool Whole = false) {
    TIntegerArray Pages(0, 10, 10);
    EXPECT_TRUE(FFsm->GetPages(Count, Start, Pages, Whole));
    return ToVector(Pages);
  }
  // Makes every further growth of the host file fail.
  void FillDisk() {
    // Flushing first makes the measured size include pages still in memory; the limit then equals
    // the current size. Setting RoomLimit to -1 lifts it again.
    FPfm->FlushAll();
    FPlan->RoomLimit = FileSizeOnDisk(Path());
  }

  // One plan object lives as long as the fixture and is handed to each container opened. Changing
  // its fields therefore affects files that are already open, which FillDisk depends on.
  std::shared_ptr<TFaultPlan> FPlan = std::make_shared<TFaultPlan>();
  std::unique_ptr<TPageFileManager> FPfm;
  std::unique_ptr<TFreeSpaceManager> FFsm;
  std::unique_ptr<TDIRManager> FDir;
};

// Pins the stored format byte by byte, so a change that merely agrees with itself on writing and
// reading still fails here.
TEST_F(DIRManagerTest, FirstRecordOfANewContainerTakesASharedPageAndIsStoredAsLaidOut) {
  EXPECT_EQ(FDir->RecordsPerPage(), 7);
  EXPECT_EQ(FDir->DIRPageBytes(), 3584);
  EXPECT_EQ(FDir->ItemCount(), 0);

  ASSERT_TRUE(FDir->AddItem(NamedRecord("alpha")));
  EXPECT_EQ(ToVector(FDir->DIRPageMap()), std::vector<int32_t>{4});
  // Shared allocation from FirstExtentPageNo: extent 0 stays mixed.
  EXPECT_TRUE(TFreeSpaceManager::GetBit(FFsm->SGAMMap(), 0));

  const std::vector<uint8_t> Header = StoredHeader();
  EXPECT_EQ(LeInt32(Header, 36), 1);  // DIRPageCount
  EXPECT_EQ(LeInt32(Header, 40), 4);  // FirstDIRPageNo
  EXPECT_EQ(LeInt32(Header, 44), 1);  // DIRItemCount

  const std::vector<uint8_t> Page = StoredPage(4);
  EXPECT_EQ(LeInt32(Page, 0), -1);  // NextPageNo
  // The checksum covers the 3584 data bytes only and not the page header. That is why NextPageNo
  // can change without a new checksum.
  EXPECT_EQ(static_cast<uint32_t>(LeInt32(Page, 4)), XorChecksumOracle(Page.data() + 32, kDirData));
  EXPECT_EQ(Page[8], 1);   // PageType
  EXPECT_EQ(Page[9], 0);   // EncryptionType
  EXPECT_EQ(Page[10], 0);  // ChecksumType
  for (size_t I = 11; I < 32; ++I) EXPECT_EQ(Page[I], 0) << "reserved header byte " << I;
  const size_t Slot0 = 32;
  EXPECT_EQ(LeInt32(Page, Slot0 + 0), -1);   // FirstMapPageNo
  EXPECT_EQ(LeInt32(Page, Slot0 + 40), -1);  // ParentID
  EXPECT_EQ(std::memcmp(&Page[Slot0 + 224], "alpha\0", 6), 0);
  for (size_t I = Slot0 + 512; I < Slot0 + kDirData; ++I) ASSERT_EQ(Page[I], 0) << "slots 1..6, byte " << I;
}

// Looks for the names in the raw page, where they must not be readable, then reopens with the same
// password to show that the records come back in the same positions.
TEST_F(DIRManagerTest, DirectoryPagesOfAProtectedContainerAreEnciphered) {
  Open(kModeCreate, "pw");
  ASSERT_TRUE(FDir->AddItem(NamedRecord("alpha")));
  ASSERT_TRUE(FDir->AddItem(NamedRecord("beta")));
  const std::vector<uint8_t> Page = StoredPage(4);
  EXPECT_EQ(Page[9], 1);  // EncryptionType
  const std::string Data(Page.begin() + 32, Page.begin() + 32 + kDirData);
  EXPECT_EQ(Data.find("alpha"), std::string::npos);
  EXPECT_EQ(Data.find("beta"), std::string::npos);

  Open(kModeReadWrite, "pw");
  EXPECT_EQ(FDir->FindItem("alpha"), 0);
  EXPECT_EQ(FDir->FindItem("beta"), 1);
}

TEST_F(DIRManagerTest, EighthRecordChainsASecondPageWithoutTouchingTheFirstPagesData) {
  // Seven records fill page 4 exactly, so the next one needs a second page.
  AddNamed(7);
  const std::vector<uint8_t> Before = StoredPage(4);
  ASSERT_TRUE(FDir->AddItem(NamedRecord("eighth")));

  EXPECT_EQ(ToVector(FDir->DIRPageMap()), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(FPfm->Header().DIRPageCount, 2);
  EXPECT_EQ(FPfm->Header().DIRItemCount, 8);
  const std::vector<uint8_t> First = StoredPage(4);
  EXPECT_EQ(LeInt32(First, 0), 5);
  // The comparison starts at byte 4, behind NextPageNo. Everything else, the checksum included,
  // must be identical.
  EXPECT_TRUE(std::equal(First.begin() + 4, First.end(), Before.begin() + 4)) << "only NextPageNo may change";

  const std::vector<uint8_t> Second = StoredPage(5);
  EXPECT_EQ(LeInt32(Second, 0), -1);
  EXPECT_EQ(Second[8], 1);
  EXPECT_EQ(std::memcmp(&Second[32 + 224], "eighth\0", 7), 0);
  // Record 7 maps to page index 7 / 7 = 1 and slot 7 % 7 = 0, the first slot of page 5.
  EXPECT_EQ(FDir->GetItem(7).ParentID, -1);
}

// An extent is eight pages, and page 0 lies outside them: extent E holds pages 8E + 1 to 8E + 8.
// Extent 1 is thus 9 to 16, and extent 4 starts at 33. The test fills extents in between to tell
// shared allocation from whole-extent allocation.
TEST_F(DIRManagerTest, FromTheTenthPageOnPagesComeFromWhollyFreeExtents) {
  AddNamed(7 * 8);  // pages 4..8 fill extent 0, then 9, 10, 11 in a new shared extent 1
  ASSERT_EQ(ToVector(FDir->DIRPageMap()), (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(TakePages(5, 12), (std::vector<int32_t>{12, 13, 14, 15, 16}));  // extent 1 full
  EXPECT_EQ(TakePages(1, 1), std::vector<int32_t>{17});                     // extent 2 mixed

  // The ninth page is asked for with eight pages in the chain: shared, so the mixed extent serves it.
  ASSERT_TRUE(FDir->AddItem(NamedRecord("page9")));
  EXPECT_EQ(FDir->DIRPageMap()[8], 18);

  EXPECT_EQ(TakePages(6, 19), (std::vector<int32_t>{19, 20, 21, 22, 23, 24}));  // extent 2 full
  EXPECT_EQ(TakePages(1, 1), std::vector<int32_t>{25});                         // extent 3 mixed

  // The tenth skips the mixed extent 3 and opens extent 4 for itself ...
  AddNamed(7, "page10-");
  // Page 18 already holds "page9", so six of the seven new records fill it and the seventh needs
  // the tenth page.
  EXPECT_EQ(FDir->DIRPageMap()[9], 33);
  EXPECT_FALSE(TFreeSpaceManager::GetBit(FFsm->SGAMMap(), 4));
  // ... which serves the next directory page through the start hint, but nobody else.
  AddNamed(7, "page11-");
  EXPECT_EQ(FDir->DIRPageMap()[10], 34);
  // A one-page request from elsewhere gets 26 in the mixed extent 3, although 35 is the next free
  // page of the directory's own extent.
  EXPECT_EQ(TakePages(1, 1), std::vector<int32_t>{26});

  // The stored chain is the same list.
  std::vector<int32_t> Chain;
  // Follows NextPageNo from the header's first page. The loop is bounded by DIRPageCount, so a
  // broken link cannot make it run forever, and the final -1 is never used as a page number.
  for (int32_t N = FPfm->Header().FirstDIRPageNo, I = 0; I < FPfm->Header().DIRPageCount; ++I) {
    Chain.push_back(N);
    N = LeInt32(StoredPage(N), 0);
  }
  EXPECT_EQ(Chain, ToVector(FDir->DIRPageMap()));
}

TEST_F(DIRManagerTest, DeletedSlotsAreReusedLowestFirstWithoutGrowingTheDirectory) {
  AddNamed(4);
  // There is no delete call here: a record is deleted by writing it back with Deleted set.
  // Removing 2 before 1 tells lowest-first reuse apart from reuse in order of deletion.
  for (int32_t R : {2, 1}) {
    TDirRecord Gone = FDir->GetItem(R);
    Gone.Deleted = 1;
    FDir->WriteItem(R, Gone);
  }
  // FindItem answers -2 for a name it cannot find; -1 is the number that stands for the root.
  EXPECT_EQ(FDir->FindItem("r1"), -2);

  EXPECT_TRUE(FDir->AddItem(NamedRecord("new1")));
  EXPECT_EQ(FDir->CreateFileItem("new2", "", "", ""), 2);
  // Slots 1 and 2 are taken again, so the count grows from 4 to 5 only now.
  EXPECT_EQ(FDir->CreateFileItem("new3", "", "", ""), 4);  // no deleted slot left: appended
  EXPECT_EQ(FDir->ItemCount(), 5);
  EXPECT_EQ(FPfm->Header().DIRItemCount, 5);
  EXPECT_EQ(NameOf(FDir->GetItem(1)), "new1");
  EXPECT_EQ(FDir->FindItem("new2"), 2);
  const std::vector<uint8_t> Page = StoredPage(4);
  EXPECT_EQ(std::memcmp(&Page[32 + 512 + 224], "new1\0", 5), 0);
  EXPECT_EQ(Page[32 + 512 + 221], 0);  // Deleted cleared on disk
}

TEST_F(DIRManagerTest, CreateFileItemResolvesItsFolderAndRefusesWhatCannotBeNamed) {
  ASSERT_TRUE(FDir->CreateDir("a"));
  // The rows share one directory, so order matters. Folder "a" is record 0, the four refused names
  // use no number, and the accepted ones become records 1 to 4. Both separators work, and one
  // trailing separator is dropped, so the last row is stored as "e".
  struct TCase {
    const char* Name;
    int32_t Result;
    int32_t Parent;
  } const Cases[] = {
      {"", -1, 0},     {"\\", -1, 0},     {"/", -1, 0},     {"x/b", -1, 0},  // folder x does not exist
      {"a/b", 1, 0},   {"\\a\\c", 2, 0},  {"d", 3, -1},     {"a\\e\\", 4, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(FDir->CreateFileItem(C.Name, "", "", ""), C.Result);
    if (C.Result < 0) continue;
    const TDirRecord R = FDir->GetItem(C.Result);
    EXPECT_EQ(R.ParentID, C.Parent);
    EXPECT_EQ(R.IsDirectory, 0);
    EXPECT_EQ(R.Attributes, 0);
    EXPECT_EQ(R.FirstMapPageNo, -1);
    EXPECT_EQ(R.Size, 0);
    EXPECT_EQ(R.HasPassword, 0);
    EXPECT_NE(R.CreationTime, 0);
    EXPECT_EQ(R.LastWriteTime, R.CreationTime);
    EXPECT_EQ(R.LastAccessTime, R.CreationTime);
  }
  EXPECT_EQ(NameOf(FDir->GetItem(4)), "e");
  EXPECT_EQ(FDir->ItemCount(), 5);
}

// A missing folder must be noticed before a slot or page is claimed; otherwise a failed call would
// leave the container larger.
TEST_F(DIRManagerTest, NothingIsAllocatedForAFileInAMissingFolder) {
  EXPECT_EQ(FDir->CreateFileItem("a/b", "", "", ""), -1);
  EXPECT_EQ(FDir->ItemCount(), 0);
  EXPECT_EQ(FPfm->Header().DIRPageCount, 0);
  EXPECT_EQ(FPfm->Header().PageCount, 1);
}

TEST_F(DIRManagerTest, ChangeDirFollowsPathsAndAcceptsFileRecords) {
  ASSERT_TRUE(FDir->ForceDirectories("a/b"));
  ASSERT_GE(FDir->CreateFileItem("a/f", "", "", ""), 0);

  // Going up from the root succeeds and stays there.
  EXPECT_TRUE(FDir->ChangeDir(".."));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\");
  EXPECT_EQ(FDir->CurrentDirIndex(), -1);

  EXPECT_TRUE(FDir->ChangeDir("a/b"));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\a\\b");
  EXPECT_TRUE(FDir->ChangeDir(".."));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\a");
  // Folders a and b are records 0 and 1, so the file is record 2. It is found by its bare name
  // because the current folder is now "a".
  EXPECT_EQ(FDir->FindItem("f"), 2);  // lookups start in the current folder

  // A refused change must leave the current folder as it was.
  EXPECT_FALSE(FDir->ChangeDir(""));
  EXPECT_FALSE(FDir->ChangeDir("nowhere"));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\a");

  EXPECT_TRUE(FDir->ChangeDir("f"));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\a\\f");
  EXPECT_TRUE(FDir->ChangeDir("/"));
  EXPECT_EQ(FDir->GetCurrentDir(), "\\");
}

TEST_F(DIRManagerTest, DirectoryExistsSeesOnlyVisibleFolders) {
  ASSERT_TRUE(FDir->CreateDir("docs"));
  ASSERT_TRUE(FDir->CreateDir("secret"));
  ASSERT_GE(FDir->CreateFileItem("file", "", "", ""), 0);
  TDirRecord Hidden = FDir->GetItem(1);
  // Attribute bit 2 hides the folder, turning 16 into 18. The record still exists, but
  // DirectoryExists no longer reports it.
  Hidden.Attributes |= 2;
  FDir->WriteItem(1, Hidden);

  // These lookups run from the root. They show that case is ignored, that "*" works as a wildcard,
  // and that files and empty paths do not count as folders.
  struct TCase {
    const char* Path;
    bool Exists;
  } const Cases[] = {
      {"\\", true},    {"/", true},      {".", true},       {"docs", true},   {"docs\\", true},
      {"/docs/", true}, {"DOCS", true},  {"do*", true},     {"secret", false}, {"file", false},
      {"none", false}, {"", false},      {"docs/x", false},
  };
  for (const TCase& C : Cases) EXPECT_EQ(FDir->DirectoryExists(C.Path), C.Exists) << C.Path;

  ASSERT_TRUE(FDir->ChangeDir("docs"));
  EXPECT_TRUE(FDir->DirectoryExists("."));
  // A relative name is looked up inside "docs", which has no child of that name; the leading
  // separator in the next check starts at the root instead.
  EXPECT_FALSE(FDir->DirectoryExists("docs"));
  EXPECT_TRUE(FDir->DirectoryExists("\\docs"));
}

// CreateDir fails on a folder that exists, while ForceDirectories accepts it. Both must treat
// "docs" and "docs\" as the same name, or a second record would appear.
TEST_F(DIRManagerTest, FolderNamesNeverKeepATrailingSeparator) {
  EXPECT_TRUE(FDir->CreateDir("docs\\"));
  EXPECT_FALSE(FDir->CreateDir("docs"));
  EXPECT_FALSE(FDir->CreateDir("docs/"));
  EXPECT_TRUE(FDir->ForceDirectories("docs\\"));
  EXPECT_TRUE(FDir->ForceDirectories("x/y/"));
  EXPECT_TRUE(FDir->ForceDirectories("x\\y\\z\\"));
  EXPECT_TRUE(FDir->ForceDirectories("docs\\"));
  // One separator is dropped, not more: "new\" would still hold one.
  EXPECT_FALSE(FDir->CreateDir("new\\\\"));
  EXPECT_EQ(FDir->CreateFileItem("new\\\\", "", "", ""), -1);

  // The four records are docs, x, y and z, numbered 0 to 3; the repeated calls added nothing.
  ASSERT_EQ(FDir->ItemCount(), 4);
  for (int32_t R = 0; R < FDir->ItemCount(); ++R) {
    const std::string Name = NameOf(FDir->GetItem(R));
    EXPECT_EQ(Name.find_first_of("\\/"), std::string::npos) << Name;
    EXPECT_EQ(FDir->GetItem(R).IsDirectory, 1);
  }
  EXPECT_EQ(FDir->FindItem("docs"), 0);
  EXPECT_EQ(FDir->FindItem("x\\y\\z"), 3);
}

TEST_F(DIRManagerTest, ForceDirectoriesCreatesOutermostFirstAndOnlyWhatIsMissing) {
  EXPECT_FALSE(FDir->ForceDirectories(""));
  EXPECT_TRUE(FDir->ForceDirectories("a/b/c"));
  ASSERT_EQ(FDir->ItemCount(), 3);
  const char* Names[] = {"a", "b", "c"};
  for (int32_t R = 0; R < 3; ++R) {
    const TDirRecord Rec = FDir->GetItem(R);
    EXPECT_EQ(NameOf(Rec), Names[R]);
    // Each folder is created after its parent, so the parents run -1, 0, 1.
    EXPECT_EQ(Rec.ParentID, R - 1);
    EXPECT_EQ(Rec.Attributes, 16);
    EXPECT_EQ(Rec.IsDirectory, 1);
    EXPECT_EQ(Rec.FirstMapPageNo, -1);
  }
  EXPECT_TRUE(FDir->ForceDirectories("\\a\\b\\c"));
  EXPECT_TRUE(FDir->ForceDirectories("/a/b/d"));
  EXPECT_EQ(FDir->ItemCount(), 4);
  EXPECT_EQ(FDir->GetItem(3).ParentID, 1);
  EXPECT_TRUE(FDir->ForceDirectories("\\"));

  ASSERT_TRUE(FDir->ChangeDir("a/b"));
  // With "a/b" current, an absolute path still builds from the root, giving records 4 and 5, while
  // "here" lands under b, which is record 1.
  EXPECT_TRUE(FDir->ForceDirectories("\\top\\sub"));
  EXPECT_TRUE(FDir->ForceDirectories("here"));
  EXPECT_EQ(FDir->GetItem(4).ParentID, -1);
  EXPECT_EQ(FDir->GetItem(5).ParentID, 4);
  EXPECT_EQ(FDir->GetItem(6).ParentID, 1);
}

TEST_F(DIRManagerTest, AFullContainerReportsMinus17AndForceDirectoriesRaisesFromTheLevelAbove) {
  // An empty container has no directory page yet, so even the first record needs the file to grow.
  FillDisk();
  EXPECT_FALSE(FDir->AddItem(NamedRecord("a")));
  EXPECT_EQ(FDir->LastError, -17);
  EXPECT_EQ(FDir->CreateFileItem("f", "", "", ""), -1);
  EXPECT_FALSE(FDir->CreateDir("a"));
  // Failing to create the last folder of a path gives false. Failing on a folder above it raises,
  // as "a/b/c" does below, because the rest of the path then has no parent.
  EXPECT_FALSE(FDir->ForceDirectories("a"));
  EXPECT_EQ(FDir->ItemCount(), 0);
  EXPECT_EQ(FPfm->Header().DIRItemCount, 0);
  try {
    FDir->ForceDirectories("a/b/c");
    FAIL() << "no raise";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TDIRManager.ForceDirectories - ForceDirectories error!");
  }
}

TEST_F(DIRManagerTest, AFullContainerFailsOnlyTheLevelThatNeedsANewPage) {
  ASSERT_TRUE(FDir->ForceDirectories("a/b"));
  AddNamed(5);  // the first page is full
  // Taking pages 5 to 8 uses up extent 0, so the eighth record cannot get a page without growing
  // the file.
  TakePages(4, 5);  // so is extent 0
  FillDisk();
  EXPECT_FALSE(FDir->ForceDirectories("a/b/c"));  // only c is missing: a plain false
  EXPECT_EQ(FDir->LastError, -17);
  // Here x, a parent of y, cannot be created, so the call raises instead of returning false.
  EXPECT_THROW(FDir->ForceDirectories("a/x/y"), Exception);
  EXPECT_EQ(FDir->ItemCount(), 7);

  // Room again: the directory carries on where it stopped, and a later
  // failure of another kind does not report the full container again.
  FPlan->RoomLimit = -1;
  // The empty name fails for a reason unrelated to space, so LastError must drop from -17 to 0.
  EXPECT_EQ(FDir->CreateFileItem("", "", "", ""), -1);
  EXPECT_EQ(FDir->LastError, 0);
  EXPECT_TRUE(FDir->ForceDirectories("a/b/c"));
  EXPECT_EQ(FPfm->Header().DIRPageCount, 2);
}

TEST_F(DIRManagerTest, ReopeningLoadsTheSameRecordsAndPages) {
  ASSERT_TRUE(FDir->ForceDirectories("a/b"));
  AddNamed(9);
  TDirRecord Gone = FDir->GetItem(3);
  Gone.Deleted = 1;
  FDir->WriteItem(3, Gone);
  std::string Key;
  // Folders a and b are records 0 and 1, so r0 is 2 and the deleted r1 is 3. Opening r0 gives it a
  // nonzero open count, which must be gone after reopening.
  ASSERT_EQ(FDir->OpenItem("r0", "", Key), 2);

  std::vector<std::vector<uint8_t>> Before;
  for (int32_t R = 0; R < FDir->ItemCount(); ++R) {
    std::vector<uint8_t> Bytes(512);
    // Comparing the encoded 512 bytes covers whole records, including fields this test does not
    // name.
    EncodeDirRecord(FDir->GetItem(R), std::span<uint8_t, 512>(Bytes.data(), 512));
    Before.push_back(Bytes);
  }
  const std::vector<int32_t> Pages = ToVector(FDir->DIRPageMap());

  Reopen();
  ASSERT_EQ(FDir->ItemCount(), static_cast<int32_t>(Before.size()));
  for (int32_t R = 0; R < FDir->ItemCount(); ++R) {
    std::vector<uint8_t> Bytes(512);
    EncodeDirRecord(FDir->GetItem(R), std::span<uint8_t, 512>(Bytes.data(), 512));
    EXPECT_EQ(Bytes, Before[static_cast<size_t>(R)]) << "record " << R;
    EXPECT_EQ(FDir->OpenCount(R), 0);
  }
  EXPECT_EQ(ToVector(FDir->DIRPageMap()), Pages);
  EXPECT_EQ(FDir->FindItem("a\\b"), 1);
  EXPECT_EQ(FDir->FindItem("r1"), -2);
  EXPECT_EQ(FDir->GetCurrentDir(), "\\");
  // The deleted slot is found again after loading.
  EXPECT_EQ(FDir->CreateFileItem("again", "", "", ""), 3);
}

// Damages a closed container on disk and checks the text raised when it is opened again. The ten
// records occupy seven slots of page 4 and three of page 5.
class DIRManagerLoadTest : public DIRManagerTest {
 protected:
  // Two directory pages, 4 -> 5, then the host file is closed.
  void SetUp() override {
    DIRManagerTest::SetUp();
    AddNamed(10);
    Close();
  }
  // Overwrites the first four bytes of a page, its NextPageNo. The page checksum does not cover
  // them, so the page itself still loads and only the link is wrong.
  void SetNextPageNo(int32_t PageNo, int32_t Next) {
    std::vector<uint8_t> B(4);
    PutLe32(B, 0, Next);
    PatchFileBytes(Path(), kPartHeaderBytes + PageNo * kPage, B);
  }
  // Turns the outcome of opening into a string. After a failure the two lower managers are still
  // open, so callers that patch the file again close first.
  std::string LoadError() {
    try {
      Open(kModeReadWrite);
    } catch (const Exception& E) {
      return E.what();
    }
    return "loaded";
  }
};

TEST_F(DIRManagerLoadTest, BrokenChainsEndInTheLoadText) {
  // The reported number is the page the load could not accept, meaning the target of the bad link
  // and not the page that holds it. Each row overwrites the link again, so the last one restores 4
  // to 5 and proves the earlier failures came from the link.
  const std::string Text = "TDIRManager.Load - can not load page, pageNo = ";
  struct TCase {
    const char* What;
    int32_t Page, Next;
    std::string Expected;
  } const Cases[] = {
      {"cycle", 4, 4, Text + "4"},
      {"ends early", 4, -1, Text + "-1"},
      {"beyond the file", 4, 1000000, Text + "1000000"},
      {"into the header page", 4, 0, Text + "0"},
      {"into a map page", 4, 1, Text + "1"},
      {"into a free page", 4, 8, Text + "8"},
      {"sound", 4, 5, "loaded"},
  };
  for (const TCase& C : Cases) {
    SetNextPageNo(C.Page, C.Next);
    EXPECT_EQ(LoadError(), C.Expected) << C.What;
    Close();
  }
}

TEST_F(DIRManagerLoadTest, DamagedDataAndImpossibleCountsEndInTheLoadText) {
  // This byte is the first letter of "r7", in slot 0 of page 5. Changing it breaks the page's
  // checksum, and writing 'r' back makes the page valid again.
  PatchFileBytes(Path(), kPartHeaderBytes + 5 * kPage + 32 + 224, std::vector<uint8_t>{'X'});
  EXPECT_EQ(LoadError(), "TDIRManager.Load - can not load page, pageNo = 5");
  PatchFileBytes(Path(), kPartHeaderBytes + 5 * kPage + 32 + 224, std::vector<uint8_t>{'r'});
  ASSERT_EQ(LoadError(), "loaded");

  // Counts in memory that the pages cannot hold: nothing is read or allocated,
  // and the directory keeps what it had.
  TContainerHeader& H = FPfm->Header();
  const TContainerHeader Saved = H;
  // Two pages hold at most 14 records, so 15 is one too many. The unary plus turns each lambda
  // into a plain function pointer, which gives the list a single element type.
  for (auto Damage : {+[](TContainerHeader& X) { X.DIRItemCount = 15; },
                      +[](TContainerHeader& X) { X.DIRItemCount = -1; },
                      +[](TContainerHeader& X) { X.DIRPageCount = 0x7FFFFFFF; X.DIRItemCount = 0x7FFFFFFF; },
                      +[](TContainerHeader& X) { X.DIRPageCount = -3; X.DIRItemCount = 0; }}) {
    Damage(H);
    try {
      FDir->Load();
      ADD_FAILURE() << "loaded";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), "TDIRManager.Load - can not load page, pageNo = 4");
    }
    // The header is restored before the next round, so each kind of damage is tested alone.
    H = Saved;
  }
  EXPECT_EQ(FDir->ItemCount(), 10);
  EXPECT_EQ(FDir->DIRPageMap().ItemCount(), 2);

  // A page that fails half way through a load leaves the directory as it was too.
  PatchFileBytes(Path(), kPartHeaderBytes + 5 * kPage + 32 + 224, std::vector<uint8_t>{'X'});
  const std::string First(RecordName(FDir->GetItem(0)));
  try {
    // Page 4 is still good and page 5 is not, so the load fails after reading records. Had it
    // replaced the directory as it went, the counts below would differ.
    FDir->Load();
    ADD_FAILURE() << "loaded";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TDIRManager.Load - can not load page, pageNo = 5");
  }
  EXPECT_EQ(FDir->ItemCount(), 10);
  EXPECT_EQ(FDir->DIRPageMap().ItemCount(), 2);
  EXPECT_EQ(FDir->FindItem(First), 0);
}

TEST_F(DIRManagerTest, OpenItemCountsOpensAndStampsTheAccessTime) {
  ASSERT_TRUE(FDir->CreateDir("dir"));
  ASSERT_EQ(FDir->CreateFileItem("dir/f", "", "", ""), 1);
  const int64_t Created = FDir->GetItem(1).LastAccessTime;
  SetClock([] { return kFixedClock + 3600 * 1000000LL; });

  // Starts with leftover text to show that opening a file without a password clears the key.
  std::string Key = "stale";
  EXPECT_EQ(FDir->OpenItem("dir/f", "any", Key), 1);
  EXPECT_EQ(Key, "");
  EXPECT_EQ(FDir->OpenItem("\\dir\\f", "", Key), 1);
  EXPECT_EQ(FDir->OpenCount(1), 2);
  // The clock counts microseconds, but record times count units of 100 nanoseconds, so one hour is
  // 3600 * 10000000 here.
  EXPECT_EQ(FDir->GetItem(1).LastAccessTime, Created + 3600 * 10000000LL);
  EXPECT_EQ(FDir->GetItem(1).CreationTime, Created);

  // Folders, the root and missing names cannot be opened, and a failed attempt must not raise an
  // open count.
  for (const char* Name : {"dir", "\\", "missing", "dir/g"}) EXPECT_EQ(FDir->OpenItem(Name, "", Key), -1) << Name;
  EXPECT_EQ(FDir->OpenCount(0), 0);

  FDir->CloseItem(1);
  // Closing a number outside the directory is ignored, so the count of record 1 drops from 2 to 1
  // by the valid call alone.
  FDir->CloseItem(99);
  FDir->CloseItem(-1);
  EXPECT_EQ(FDir->OpenCount(1), 1);
  EXPECT_EQ(FDir->OpenCount(-1), -1);
  EXPECT_EQ(FDir->OpenCount(2), -1);

  TDirRecord Gone = FDir->GetItem(1);
  Gone.Deleted = 1;
  FDir->WriteItem(1, Gone);
  // Writing the record as deleted resets its open count, so a file that later reuses the slot does
  // not inherit it.
  EXPECT_EQ(FDir->OpenCount(1), 0);

  EXPECT_TRUE(FDir->CheckPassword("dir", "x"));  // no password: any text passes
  EXPECT_FALSE(FDir->CheckPassword("dir/f", ""));  // deleted: not found
  EXPECT_FALSE(FDir->CheckPassword("\\", ""));
}

TEST_F(DIRManagerTest, AReadOnlyContainerOpensWithoutWriting) {
  ASSERT_EQ(FDir->CreateFileItem("f", "", "", ""), 0);
  const int64_t Stamp = FDir->GetItem(0).LastAccessTime;
  Reopen(kModeReadOnly);
  // The clock moves on two hours, so a time stamp changed by opening would show. The open count
  // still rises, as it lives in memory.
  SetClock([] { return kFixedClock + 7200 * 1000000LL; });
  std::string Key;
  EXPECT_EQ(FDir->OpenItem("f", "", Key), 0);
  EXPECT_EQ(FDir->OpenCount(0), 1);
  EXPECT_EQ(FDir->GetItem(0).LastAccessTime, Stamp);
}

// CheckPassword judges a password, whereas OpenItem only derives a key from it. A caller that
// needs a refusal must therefore check before opening.
TEST_F(DIRManagerTest, FilePasswordsGuardOpeningAndYieldTheKey) {
  ASSERT_EQ(FDir->CreateFileItem("p", "secret", "question", "answer"), 0);
  const TDirRecord Rec = FDir->GetItem(0);
  EXPECT_EQ(Rec.HasPassword, 1);
  EXPECT_NE(Rec.PasswordRecord, TPasswordRecord{});

  EXPECT_TRUE(FDir->CheckPassword("p", "secret"));
  EXPECT_FALSE(FDir->CheckPassword("p", "wrong"));
  EXPECT_FALSE(FDir->CheckPassword("p", ""));
  std::string Key;
  ASSERT_EQ(FDir->OpenItem("p", "secret", Key), 0);
  EXPECT_EQ(Key.size(), 33u);
  EXPECT_EQ(Key.back(), '\0');
  std::string Again;
  std::string Wrong;
  FDir->OpenItem("p", "secret", Again);
  FDir->OpenItem("p", "wrong", Wrong);  // opened all the same; the key is useless
  EXPECT_EQ(Again, Key);
  EXPECT_NE(Wrong, Key);
  EXPECT_EQ(FDir->OpenCount(0), 3);

  // A password of 33 characters is refused by an exception, and no record may be left behind.
  EXPECT_THROW(FDir->CreateFileItem("q", std::string(33, 'x'), "", ""), Exception);
  EXPECT_EQ(FDir->ItemCount(), 1);
}

// Valid record numbers run from 0 to ItemCount - 1, so with one record both 1 and -1 must raise.
// Appending is left to AddItem.
TEST_F(DIRManagerTest, WriteItemRejectsRecordNumbersOutsideTheDirectory) {
  AddNamed(1);
  EXPECT_THROW(FDir->WriteItem(1, NamedRecord("x")), Exception);
  EXPECT_THROW(FDir->WriteItem(-1, NamedRecord("x")), Exception);
  EXPECT_THROW(FDir->GetItem(1), Exception);
}

struct TSweepCase {
  const char* What;
  int Prepared;  // records added first
  bool Rewrite;  // WriteItem of record 0 instead of adding one
  // Error texts that must each turn up at least once during the sweep.
  std::vector<std::string> Texts;
};

class DIRManagerFaultTest : public DIRManagerTest, public ::testing::WithParamInterface<TSweepCase> {};

// Repeats one operation on a freshly prepared container with transfers failing, and collects how
// each run ended. Listing the expected texts makes sure that both the loading and the saving steps
// were reached.
TEST_P(DIRManagerFaultTest, EveryFailedTransferRaisesItsText) {
  const TSweepCase& C = GetParam();
  const std::vector<std::string> Seen = FaultSweep(
      50,
      [&]() -> TFaultPlan& {
        *FPlan = TFaultPlan{};
        Open(kModeCreate);
        AddNamed(C.Prepared);
        return *FPlan;
      },
      [&] {
        if (C.Rewrite) {
          FDir->WriteItem(0, NamedRecord("renamed"));
          return true;
        }
        return FDir->AddItem(NamedRecord("new"));
      });
  std::set<std::string> Distinct(Seen.begin(), Seen.end());
  for (const std::string& Text : C.Texts) EXPECT_EQ(Distinct.count(Text), 1u) << "missing: " << Text;
  // A failed transfer has to surface as an exception text. This differs from a full container,
  // where AddItem returns false and sets LastError.
  for (const std::string& Text : Seen) EXPECT_NE(Text, kSweepFalse);
  EXPECT_TRUE(EveryFaultFailedCleanly(Seen));
}

// The second record loads and saves page 4. The eighth also links a new page, so it touches the
// old last page and page 5. Texts are compared exactly, including the double space in "load
// page".
INSTANTIATE_TEST_SUITE_P(
    Transfers, DIRManagerFaultTest,
    ::testing::Values(
        TSweepCase{"second record", 1, false,
                   {"TDIRManager.AddItem - can not load  page, pageNo = 4",
                    "TDIRManager.AddItem - can not save page, pageNo = 4"}},
        TSweepCase{"eighth record", 7, false,
                   {"TDIRManager.AddItem - can not load last page, pageNo = 4",
                    "TDIRManager.AddItem - can not save last page, pageNo = 4",
                    "TDIRManager.AddItem - can not save page, pageNo = 5"}},
        TSweepCase{"rewrite", 3, true,
                   {"TDIRManager.WriteItem - can not load  page, pageNo = 4",
                    "TDIRManager.WriteItem - can not save page, pageNo = 4"}}),
    [](const ::testing::TestParamInfo<TSweepCase>& I) {
      // Test names may not contain spaces, so "second record" becomes "second_record".
      std::string N = I.param.What;
      for (char& Ch : N)
        if (Ch == ' ') Ch = '_';
      return N;
    });

}  // namespace
}  // namespace sfs
