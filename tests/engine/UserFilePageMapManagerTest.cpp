/*
 * Runs the page map manager on a container on disk and checks which pages a file gets, what its
 * map pages store and what a reload returns. The page file manager sits at the bottom, the
 * free-space manager is built on it, and the map manager uses both. Tests grow or cut a file
 * through its directory record, store the new size there themselves, and compare the cached maps
 * with the raw bytes of the host file. Later tests damage the map chain, fill the cache or make
 * file operations fail.
 */
#include "sfs/engine/UserFilePageMapManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"
#include "support/FaultSweep.h"
#include "support/FaultyFile.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

constexpr int64_t kPartHeaderBytes = 280;
constexpr int64_t kPage = 4096;
// What a 4096-byte page holds after its 32-byte header. At 4 bytes per map entry this is 1016
// entries, the number behind the boundary tests.
constexpr int64_t kPageData = 4064;

std::vector<int32_t> ToVector(const TIntegerArray& A) { return {A.Items().begin(), A.Items().end()}; }

std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> V;
  for (int32_t I = From; I <= To; ++I) V.push_back(I);
  return V;
}

int64_t PageBase(int32_t PageNo) { return kPartHeaderBytes + PageNo * kPage; }
// Map entry I of map page PageNo as stored.
int32_t StoredEntry(const std::vector<uint8_t>& File, int32_t PageNo, int64_t I) {
  return LeInt32(File, PageBase(PageNo) + 32 + 4 * I);
}

// -1 stands for no map page yet. With size 0 this is a valid file without pages, while -1 with a
// size above 0 raises.
TDirRecord NewFile() {
  TDirRecord R;
  R.FirstMapPageNo = -1;
  R.Size = 0;
  return R;
}

void ExpectRaises(const std::function<void()>& Call, const std::string& Text) {
  try {
    Call();
    ADD_FAILURE() << "no error, expected " << Text;
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), Text);
  }
}

// Owns one container in a temporary directory and the three managers over it. Each test starts
// from a newly created container, which is why it can expect exact page numbers.
class UserFilePageMapManagerTest : public TTempDirTest {
 protected:
  void SetUp() override { Create(); }

  void Create(TPartFileFactory Factory = DefaultPartFile) {
    // Each manager is destroyed before the ones it was built on. Resetting FPfm first also matters
    // because a plain assignment would create the new container at this path while the old manager
    // still existed.
    FUfpm.reset();
    FFsm.reset();
    FPfm.reset();
    FPfm = std::make_unique<TPageFileManager>(Path(), kModeCreate, "", "", "", 0, 4096, 8, -1, std::move(Factory));
    FFsm = std::make_unique<TFreeSpaceManager>(*FPfm);
    FUfpm = std::make_unique<TUserFilePageMapManager>(*FPfm, *FFsm);
  }
  // A manager with empty caches over the same container.
  void FreshManager() { FUfpm = std::make_unique<TUserFilePageMapManager>(*FPfm, *FFsm); }
  std::string Path() const { return FTemp.File("c.sfs"); }
  // Bit 0 belongs to page 1, and a set bit means free.
  bool PageFree(int32_t PageNo) const { return TFreeSpaceManager::GetBit(FFsm->PFSMap(), PageNo - 1); }

  std::vector<int32_t> DataPages(const TDirRecord& R) {
    TIntegerArray* Map = nullptr;
    TIntegerArray* Data = nullptr;
    FUfpm->GetMaps(R, Map, Data);
    return ToVector(*Data);
  }
  std::vector<int32_t> MapPages(const TDirRecord& R) {
    TIntegerArray* Map = nullptr;
    TIntegerArray* Data = nullptr;
    FUfpm->GetMaps(R, Map, Data);
    return ToVector(*Map);
  }
  // A file of Pages data pages whose record says so.
  TDirRecord MakeFile(int32_t Pages) {
    TDirRecord R = NewFile();
    EXPECT_TRUE(FUfpm->AppendPages(R, Pages, true));
    // A reload goes by this size: a new manager reads as many map entries as it calls for.
    R.Size = Pages * kPageData;
    return R;
  }

  // Declared from the bottom up, because members are destroyed in reverse order and each manager
  // must go before those it was built on.
  std::unique_ptr<TPageFileManager> FPfm;
  std::unique_ptr<TFreeSpaceManager> FFsm;
  std::unique_ptr<TUserFilePageMapManager> FUfpm;
};

TEST_F(UserFilePageMapManagerTest, TenBytesIntoANewFile) {
  TDirRecord R = NewFile();
  TIntegerArray Pages(0, 10, 10);
  ASSERT_TRUE(FUfpm->GetPageList(R, true, Pages, 10, 0));
  EXPECT_EQ(R.FirstMapPageNo, 4);
  EXPECT_EQ(ToVector(Pages), std::vector<int32_t>{5});
  EXPECT_EQ(R.Size, 0);  // the caller stores the size
  EXPECT_EQ(FUfpm->LastError(), 0);

  const auto File = ReadFileBytes(Path());
  const int64_t Map = PageBase(4);
  // The first four bytes of a map page hold the number of the next page in the chain, or -1 at the
  // end.
  EXPECT_EQ(LeInt32(File, Map), -1);
  EXPECT_EQ(File[static_cast<size_t>(Map + 8)], kPageTypePageMap);
  for (int64_t I = 9; I < 32; ++I) EXPECT_EQ(File[static_cast<size_t>(Map + I)], 0) << I;
  EXPECT_EQ(StoredEntry(File, 4, 0), 5);
  for (int64_t I = 1; I < 1016; ++I) ASSERT_EQ(StoredEntry(File, 4, I), 0) << I;

  const int64_t Data = PageBase(5);
  EXPECT_EQ(LeInt32(File, Data), -1);
  EXPECT_EQ(File[static_cast<size_t>(Data + 8)], kPageTypeUserData);
  EXPECT_EQ(File[static_cast<size_t>(Data + 9)], 0);
  EXPECT_EQ(File[static_cast<size_t>(Data + 10)], 0);
  for (int64_t I = 32; I < kPage; ++I) ASSERT_EQ(File[static_cast<size_t>(Data + I)], 0) << I;

  // Writing on past the first page grows the file by the pages the range needs.
  R.Size = 10;
  // The range ends at byte 5010, and 5010 / 4064 = 1, so the page at index 1 is needed besides
  // index 0.
  ASSERT_TRUE(FUfpm->GetPageList(R, true, Pages, 5000, 10));
  EXPECT_EQ(ToVector(Pages), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(StoredEntry(ReadFileBytes(Path()), 4, 1), 6);
}

TEST_F(UserFilePageMapManagerTest, NinthPageComesFromAWholeFreeExtent) {
  TDirRecord A = MakeFile(8);
  EXPECT_EQ(DataPages(A), Range(5, 12));
  // B's last page opens extent 2 as a shared extent: pages 18..24 stay free there.
  TDirRecord B = MakeFile(4);
  EXPECT_EQ(DataPages(B), (std::vector<int32_t>{14, 15, 16, 17}));
  EXPECT_TRUE(TFreeSpaceManager::GetBit(FFsm->SGAMMap(), 2));

  // With nine pages A takes whole extents only, so it skips the shared one.
  ASSERT_TRUE(FUfpm->AppendPages(A, 1, true));
  // Extents have 8 pages and extent N starts at page 8N + 1, so page 25 is the first of extent 3.
  // Its SGAM bit is clear because the extent is not shared.
  EXPECT_EQ(DataPages(A).back(), 25);
  EXPECT_FALSE(TFreeSpaceManager::GetBit(FFsm->SGAMMap(), 3));
  EXPECT_TRUE(PageFree(18));
}

TEST_F(UserFilePageMapManagerTest, SecondMapPageIsAddedAndFreedAtTheBoundary) {
  // 1016 entries fill the first map page, so the 1017th data page needs a second one. Both map
  // pages are taken before the data pages, hence 4 and 5, then 6 to 1022.
  TDirRecord R = MakeFile(1017);
  EXPECT_EQ(R.FirstMapPageNo, 4);
  EXPECT_EQ(MapPages(R), (std::vector<int32_t>{4, 5}));
  auto Expected = Range(6, 1022);
  EXPECT_EQ(DataPages(R), Expected);
  auto File = ReadFileBytes(Path());
  EXPECT_EQ(LeInt32(File, PageBase(4)), 5);
  EXPECT_EQ(LeInt32(File, PageBase(5)), -1);
  EXPECT_EQ(StoredEntry(File, 4, 0), 6);
  EXPECT_EQ(StoredEntry(File, 4, 1015), 1021);
  EXPECT_EQ(StoredEntry(File, 5, 0), 1022);
  EXPECT_EQ(StoredEntry(File, 5, 1), 0);

  ASSERT_TRUE(FUfpm->SetSize(R, true, 1016 * kPageData));
  EXPECT_EQ(MapPages(R), std::vector<int32_t>{4});
  Expected.pop_back();
  EXPECT_EQ(DataPages(R), Expected);
  EXPECT_TRUE(PageFree(5));
  EXPECT_TRUE(PageFree(1022));
  File = ReadFileBytes(Path());
  EXPECT_EQ(LeInt32(File, PageBase(4)), -1);
  EXPECT_EQ(StoredEntry(File, 4, 1015), 1021);
  // Pages 1022..1024 are free now, so the host file ends after page 1021.
  EXPECT_EQ(static_cast<int64_t>(File.size()), kPartHeaderBytes + 1022 * kPage);
  // The header still counts the whole last extent, pages 0 to 1024, although the host file was
  // cut.
  EXPECT_EQ(FPfm->Header().PageCount, 1025);

  // What is stored reads back the same.
  R.Size = 1016 * kPageData;
  // With the old size the new manager would look for a second map page and raise at the end of the
  // chain.
  FreshManager();
  EXPECT_EQ(MapPages(R), std::vector<int32_t>{4});
  EXPECT_EQ(DataPages(R), Expected);
}

TEST_F(UserFilePageMapManagerTest, SetSizeCutsByTheRecordedSize) {
  TDirRecord R = NewFile();
  ASSERT_TRUE(FUfpm->SetSize(R, true, 100));
  R.Size = 100;
  EXPECT_EQ(R.FirstMapPageNo, 4);
  ASSERT_TRUE(FUfpm->SetSize(R, true, 0));
  EXPECT_EQ(R.FirstMapPageNo, -1);
  EXPECT_TRUE(PageFree(4));
  EXPECT_TRUE(PageFree(5));
  EXPECT_EQ(FUfpm->CachedFileCount(), 0);

  // A record whose size is already 0 keeps its map page.
  TDirRecord Empty = NewFile();
  ASSERT_TRUE(FUfpm->SetSize(Empty, true, 1));
  // Empty.Size was not set after the growth, so this cut starts from 0 and removes nothing.
  ASSERT_TRUE(FUfpm->SetSize(Empty, true, 0));
  EXPECT_EQ(Empty.FirstMapPageNo, 4);
  EXPECT_FALSE(PageFree(5));

  // Cutting three pages to one zeroes the stored entries after the last.
  TDirRecord Three = MakeFile(3);
  const int32_t Map = Three.FirstMapPageNo;
  ASSERT_NE(StoredEntry(ReadFileBytes(Path()), Map, 2), 0);
  ASSERT_TRUE(FUfpm->SetSize(Three, true, 5));
  const auto File = ReadFileBytes(Path());
  EXPECT_EQ(StoredEntry(File, Map, 0), DataPages(Three)[0]);
  EXPECT_EQ(StoredEntry(File, Map, 1), 0);
  EXPECT_EQ(StoredEntry(File, Map, 2), 0);
}

TEST_F(UserFilePageMapManagerTest, PageListCoversTheRangeAndThePageAfterIt) {
  const TDirRecord One = MakeFile(1);
  const TDirRecord Two = MakeFile(2);
  const auto P1 = DataPages(One);
  const auto P2 = DataPages(Two);
  // The last index is (Position + Count) / 4064, included in the list but limited to pages the
  // file has. For Two, 4064 bytes from 0 reach index 1 and give both pages, while 4063 stay at
  // index 0. One has no index 1, so its list ends with its single page.
  const struct {
    const TDirRecord* File;
    int64_t Position;
    int64_t Count;
    std::vector<int32_t> Pages;
  } kCases[] = {
      {&Two, 0, kPageData, P2},
      {&Two, 0, kPageData - 1, {P2[0]}},
      {&Two, kPageData, 10, {P2[1]}},
      {&Two, 2 * kPageData, 0, {}},
      {&One, 0, kPageData, P1},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(::testing::Message() << C.Position << "+" << C.Count);
    TDirRecord R = *C.File;
    TIntegerArray Pages(0, 10, 10);
    ASSERT_TRUE(FUfpm->GetPageList(R, false, Pages, C.Count, C.Position));
    EXPECT_EQ(ToVector(Pages), C.Pages);
  }
  TDirRecord None = NewFile();
  TIntegerArray Pages(0, 10, 10);
  // The leftover item shows that the list is emptied even when there are no pages to put in it.
  Pages.Add(99);
  EXPECT_TRUE(FUfpm->GetPageList(None, false, Pages, 100, 0));
  EXPECT_EQ(Pages.ItemCount(), 0);
}

TEST_F(UserFilePageMapManagerTest, BrokenMapChainsRaise) {
  // Map pages 4 -> 5, data pages 6..1022.
  const TDirRecord Good = MakeFile(1017);
  const auto Original = ReadFileBytes(Path());
  auto Int = [](int32_t V) {
    return std::vector<uint8_t>{static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8),
                                static_cast<uint8_t>(V >> 16), static_cast<uint8_t>(V >> 24)};
  };
  // Good needs 1017 entries, so both map pages must be read. For 1020 pages the chain is long
  // enough, but entries 1 to 3 of page 5 are 0, and the load raises. The damaged bytes are entry
  // 10 of page 5, which this file does not use, yet reading the page fails.
  const struct {
    const char* Name;
    int64_t PatchAt;  // -1: no patch
    std::vector<uint8_t> Bytes;
    std::function<void(TDirRecord&)> Change;
    const char* Text;
  } kCases[] = {
      {"no pages", -1, {}, [](TDirRecord& R) { R.FirstMapPageNo = -1; }, kUfpmInvalidFirstMapPage},
      {"chain ends early", PageBase(4), Int(-1), nullptr, kUfpmInvalidChain},
      {"chain loops", PageBase(4), Int(4), nullptr, kUfpmInvalidChain},
      {"next page beyond PageCount", PageBase(4), Int(5000), nullptr, kUfpmInvalidChain},
      {"first page is the header page", -1, {}, [](TDirRecord& R) { R.FirstMapPageNo = 0; }, kUfpmInvalidChain},
      {"size beyond the chain", -1, {}, [](TDirRecord& R) { R.Size = 1020 * kPageData; }, kUfpmInvalidChain},
      {"absurd size", -1, {}, [](TDirRecord& R) { R.Size = INT64_MAX; }, kUfpmInvalidChain},
      {"map page damaged", PageBase(5) + 32 + 40, Int(12345), nullptr, kUfpmMapPageReadError},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Name);
    TDirRecord R = Good;
    if (C.Change) C.Change(R);
    if (C.PatchAt >= 0) PatchFileBytes(Path(), C.PatchAt, C.Bytes);
    // Without new caches the maps could come from memory and the patch would go unseen.
    FreshManager();
    ExpectRaises([&] { DataPages(R); }, C.Text);
    EXPECT_EQ(FUfpm->CachedFileCount(), 0);
    if (C.PatchAt >= 0)
      PatchFileBytes(Path(), C.PatchAt,
                     std::span(Original).subspan(static_cast<size_t>(C.PatchAt), C.Bytes.size()));
  }
  // The repaired chain loads.
  FreshManager();
  EXPECT_EQ(DataPages(Good).size(), 1017u);
}

TEST_F(UserFilePageMapManagerTest, MisuseRaises) {
  TDirRecord R = NewFile();
  ExpectRaises([&] { FUfpm->AppendPages(R, 0, true); }, kUfpmAppendCount);
  ExpectRaises([&] { FUfpm->DeletePagesFromEOF(R, 1); }, kUfpmNoFileMap);
  // Pins the texts themselves, since the checks above only compare against the constants.
  EXPECT_EQ(std::string(kUfpmAppendCount), "TUserFilePageMapManager.AppendPages - PageCount <= 0.");
  EXPECT_EQ(std::string(kUfpmInvalidChain), "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
}

TEST_F(UserFilePageMapManagerTest, CachesAreEmptiedAbove100Files) {
  std::vector<TDirRecord> Files;
  for (int I = 0; I < 101; ++I) Files.push_back(MakeFile(1));
  FreshManager();
  for (int I = 0; I < 101; ++I) {
    DataPages(Files[static_cast<size_t>(I)]);
    // The limit is tested before a file is added: with 100 cached the 101st still goes in, and the
    // lookup after it finds 101 and clears.
    ASSERT_EQ(FUfpm->CachedFileCount(), I + 1);
  }
  // The next lookup starts over, even for a file that was cached.
  const auto Pages = DataPages(Files[0]);
  EXPECT_EQ(FUfpm->CachedFileCount(), 1);
  EXPECT_EQ(Pages, std::vector<int32_t>{5});
}

// A write grows a new file before its record carries the new size. When that
// growth fills the cache past 100 files, the lookup that follows must not
// reload the file from its record: every 101st new file written would get no
// pages at all.
TEST_F(UserFilePageMapManagerTest, NewFileKeepsItsPagesWhenTheCacheEmpties) {
  for (int I = 0; I < 100; ++I) MakeFile(1);
  ASSERT_EQ(FUfpm->CachedFileCount(), 100);
  TIntegerArray Pages(0, 10, 25);
  TDirRecord New = NewFile();
  // 5000 bytes need two pages. Growth makes New the 101st cached file, so the lookup in the same
  // call empties the cache but must keep New, whose recorded size is still 0.
  ASSERT_TRUE(FUfpm->GetPageList(New, true, Pages, 5000, 0));
  ASSERT_EQ(Pages.ItemCount(), 2);
  EXPECT_EQ(FUfpm->CachedFileCount(), 1);
  New.Size = 5000;
  const std::vector<int32_t> Grown = ToVector(Pages);
  FreshManager();
  EXPECT_EQ(DataPages(New), Grown);
}

TEST_F(UserFilePageMapManagerTest, FailedAppendGivesBackItsMapPage) {
  auto Plan = std::make_shared<TFaultPlan>();
  Create(FaultyPartFactory(Plan));
  // B holds pages 4 and 5 of extent 0; A the map page 6 and data pages 7..1022.
  TDirRecord B = MakeFile(1);
  TDirRecord A = MakeFile(1016);
  ASSERT_EQ(A.FirstMapPageNo, 6);
  ASSERT_TRUE(FUfpm->SetSize(B, true, 0));
  // Holds the host file at its present size until RoomLimit is set back to -1.
  Plan->RoomLimit = FileSizeOnDisk(Path());

  // A second map page fits in extent 0, the third data page needs a new extent.
  EXPECT_FALSE(FUfpm->AppendPages(A, 3, true));
  EXPECT_EQ(FUfpm->LastError(), ToCode(TResultCode::ContainerFull));
  EXPECT_EQ(MapPages(A), std::vector<int32_t>{6});
  EXPECT_EQ(DataPages(A).size(), 1016u);
  EXPECT_TRUE(PageFree(4));

  Plan->RoomLimit = -1;
  ASSERT_TRUE(FUfpm->AppendPages(A, 3, true));
  A.Size = 1019 * kPageData;
  FreshManager();
  // The chain follows the order in which map pages were added, not their numbers.
  EXPECT_EQ(MapPages(A), (std::vector<int32_t>{6, 4}));
  EXPECT_EQ(DataPages(A).size(), 1019u);
}

TEST_F(UserFilePageMapManagerTest, WriteFailuresAreReported) {
  bool SawPageWriteFailure = false;
  // Kept outside the lambdas so that the plan behind the returned reference outlives the setup
  // call.
  std::shared_ptr<TFaultPlan> Plan;
  const std::vector<std::string> Seen = FaultSweep(
      80,
      [&]() -> TFaultPlan& {
        Plan = std::make_shared<TFaultPlan>();
        Create(FaultyPartFactory(Plan));
        return *Plan;
      },
      [&] {
        TDirRecord R = NewFile();
        const bool Ok = FUfpm->AppendPages(R, 2, true);
        if (!Ok) {
          const int32_t E = FUfpm->LastError();
          EXPECT_TRUE(E == -17 || E == -8 || E == -10) << E;
          // Failures with -17 alone are not enough: at least one round has to end in -8 or -10.
          SawPageWriteFailure |= E == -8 || E == -10;
        }
        return Ok;
      });
  EXPECT_TRUE(EveryFaultFailedCleanly(Seen));
  // Map pages of the free-space manager that cannot be written raise.
  for (const std::string& Text : Seen) EXPECT_TRUE(Text == kSweepFalse || Text.starts_with("TFreeSpaceManager.Save")) << Text;
  EXPECT_TRUE(SawPageWriteFailure);
}

}  // namespace
}  // namespace sfs
