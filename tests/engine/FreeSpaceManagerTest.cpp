/*
 * Tests how pages of a container file are handed out and taken back, by looking at the manager's
 * maps in memory, at the page file's header and at the raw bytes on disk. The fixture puts a
 * TFreeSpaceManager on top of a TPageFileManager for a temporary file, and tests usually call
 * Create, then Get or Free, and often Reopen to see what was really stored. Three kinds of bit
 * maps are involved: PFS has a bit for each page, GAM and SGAM have one for each extent. A set bit
 * means a free page, a free extent, or a shared extent that still has pages to give. Later tests
 * damage the maps, limit the room on disk or make writes fail, and check the error and the state
 * left behind.
 */
#include "sfs/engine/FreeSpaceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "sfs/engine/PageFileManager.h"
#include "support/FaultSweep.h"
#include "support/FaultyFile.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

// Bytes in front of page 0 in the file. Page N starts at 280 + N * 4096, so page 2 starts at 8472.
constexpr int64_t kPartHeaderBytes = 280;
constexpr int64_t kPage = 4096;

std::vector<int32_t> ToVector(const TIntegerArray& A) { return {A.Items().begin(), A.Items().end()}; }

// Both ends are included: Range(9, 16) is the eight pages of extent 1.
std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> V;
  for (int32_t I = From; I <= To; ++I) V.push_back(I);
  return V;
}

// Byte I of the stored data of page PageNo in a one-part container file.
uint8_t StoredDataByte(const std::vector<uint8_t>& File, int32_t PageNo, int64_t I) {
  // The first 32 bytes of a page are its header. Data byte 0 of page 1 is therefore file byte 280
  // + 4096 + 32 = 4408.
  return File[static_cast<size_t>(kPartHeaderBytes + PageNo * kPage + 32 + I)];
}

// Gives each test a fresh container with 4096-byte pages and 8-page extents. A test that needs
// another geometry or a faulty file calls Create again, which replaces both managers.
class FreeSpaceManagerTest : public TTempDirTest {
 protected:
  void SetUp() override { Create(); }

  void Create(int32_t PageSize = 4096, int32_t ExtentPageCount = 8, TPartFileFactory Factory = DefaultPartFile) {
      // The space manager goes first because it was built on the page file manager. Both are gone
      // before the same path is created again, so no old object still works on the file.
      FFsm.reset();
      FPfm.reset();
      FPfm = std::make_unique<TPageFileManager>(Path(), kModeCreate, "", "", "", 0, PageSize, ExtentPageCount, -1,
                                                std::move(Factory));
      FFsm = std::make_unique<TFreeSpaceManager>(*FPfm);
  }
  // Drops both managers and builds new ones from the file, so what a test sees afterwards was
  // stored and is not left over in memory. Header changes made by hand need SaveHeader before
  // this.
  void Reopen() {
    FFsm.reset();
    FPfm.reset();
    FPfm = std::make_unique<TPageFileManager>(Path(), 2, "", "", "", 0);
    FFsm = std::make_unique<TFreeSpaceManager>(*FPfm);
  }
  std::string Path() const { return FTemp.File("c.sfs"); }
  // Expects success and returns the pages in the order they were handed out. Start names the page
  // whose extent is tried first, and Whole asks for new extents instead of pages from other shared
  // ones.
  std::vector<int32_t> Get(int32_t Count, int32_t Start, bool Whole) {
    TIntegerArray Pages(0, 10, 10);
    EXPECT_TRUE(FFsm->GetPages(Count, Start, Pages, Whole));
    return ToVector(Pages);
  }
  void Free(std::vector<int32_t> Numbers) {
    TIntegerArray Pages(0, 10, 10);
    for (const int32_t N : Numbers) Pages.Add(N);
    FFsm->FreePages(Pages);
  }
  // True while the whole extent is free.
  bool Gam(int32_t E) const { return TFreeSpaceManager::GetBit(FFsm->GAMMap(), E); }
  // True while the extent is shared and still has a free page.
  bool Sgam(int32_t E) const { return TFreeSpaceManager::GetBit(FFsm->SGAMMap(), E); }
  // Page 0 holds the container header and has no bit, so the bit index is one less than the page
  // number.
  bool PageFree(int32_t PageNo) const { return TFreeSpaceManager::GetBit(FFsm->PFSMap(), PageNo - 1); }
  int64_t HostBytes() const { return FileSizeOnDisk(Path()); }

  // FFsm is declared after FPfm and is therefore destroyed before it.
  std::unique_ptr<TPageFileManager> FPfm;
  std::unique_ptr<TFreeSpaceManager> FFsm;
};

// A PageCount that ends inside extent 0 (a growth cut short; pages 1 to 4
// exist: the map pages and one page in use): growth adds that extent again
// without handing out its stored pages, and rounds PageCount up to its end.
TEST_F(FreeSpaceManagerTest, PageCountInsideAnExtentKeepsItsPagesAndGrows) {
  const struct {
    int32_t Count;
    bool Whole;
    std::vector<int32_t> Pages;
    int32_t PageCount;
  } kCases[] = {
      {1, false, {5}, 9},
      {5, false, {5, 6, 7, 8, 9}, 17},
      {8, true, Range(9, 16), 17},  // the shared extent gives nothing to a whole-extent request
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Count);
    Create();
    EXPECT_EQ(Get(1, 1, false), std::vector<int32_t>{4});
    // With 5 pages, (5 - 1) / 8 gives no complete extent, so the manager starts out with an extent
    // count of 0 although pages 1 to 4 are stored.
    FPfm->Header().PageCount = 5;
    FPfm->SaveHeader();
    Reopen();
    EXPECT_EQ(Get(C.Count, 1, C.Whole), C.Pages);
    EXPECT_EQ(FPfm->Header().PageCount, C.PageCount);
    Reopen();
    for (int32_t P = 1; P <= 4; ++P) EXPECT_FALSE(PageFree(P)) << P;
    for (int32_t P : C.Pages) EXPECT_FALSE(PageFree(P)) << P;
    EXPECT_FALSE(Gam(0));
    // Extent 0 stays shared while some of pages 5 to 8 are free. Only the request for five single
    // pages uses them up and clears the bit.
    EXPECT_EQ(Sgam(0), C.PageCount == 9 || C.Whole);
    EXPECT_EQ(FFsm->ExtentCount(), (C.PageCount - 1) / 8);
  }
}

TEST_F(FreeSpaceManagerTest, FirstPageOfANewContainerOpensExtentZeroWithItsMapPages) {
  EXPECT_EQ(FFsm->PFSPageBytes(), 4064);
  EXPECT_EQ(FFsm->ExtentsPerPFSPage(), 4064);
  EXPECT_EQ(FFsm->GAMPageBytes(), 4064);
  // A page has 4096 - 32 = 4064 data bytes, or 32512 bits. As PFS bits they cover 32512 pages,
  // which is 4064 extents of 8, and as GAM bits they cover 32512 extents.
  EXPECT_EQ(FFsm->ExtentsPerGAMPage(), 32512);
  EXPECT_EQ(FFsm->ExtentCount(), 0);

  // Pages 1, 2 and 3 become the PFS, GAM and SGAM pages, so 4 is the first page a caller can get.
  EXPECT_EQ(Get(1, 1, false), std::vector<int32_t>{4});
  // Page 0 and the eight pages of extent 0.
  EXPECT_EQ(FPfm->Header().PageCount, 9);
  EXPECT_EQ(FPfm->Header().PFSPageCount, 1);
  EXPECT_EQ(FPfm->Header().GAMPageCount, 1);
  EXPECT_EQ(ToVector(FFsm->PFSPageMap), std::vector<int32_t>{1});
  // Just the GAM page of each pair is listed here. The SGAM page follows directly after it.
  EXPECT_EQ(ToVector(FFsm->GAMPageMap), std::vector<int32_t>{2});
  EXPECT_FALSE(Gam(0));
  EXPECT_TRUE(Sgam(0));
  EXPECT_EQ(FFsm->MixedExtentCount(), 1);
  EXPECT_EQ(FFsm->FreeExtentCount(), 0);

  // The stored bytes: header counts, then the three map pages.
  const auto File = ReadFileBytes(Path());
  ASSERT_EQ(static_cast<int64_t>(File.size()), kPartHeaderBytes + 9 * kPage);
  EXPECT_EQ(LeInt32(File, kPartHeaderBytes + 28), 1);  // GAMPageCount
  EXPECT_EQ(LeInt32(File, kPartHeaderBytes + 32), 1);  // PFSPageCount
  EXPECT_EQ(LeInt32(File, kPartHeaderBytes + 48), 9);  // PageCount
  // Bits count from the lowest one up. Pages 1 to 4 in use clear the low half of the first PFS
  // byte (0xF0), extent 0 in use clears bit 0 of the GAM (0xFE), and being shared sets bit 0 of
  // the SGAM (0x01). Bits for pages and extents that do not exist yet are stored as free, but
  // FreeExtentCount leaves them out and is 0.
  const struct {
    int32_t PageNo;
    uint8_t Type;
    uint8_t Byte0;
    uint8_t Rest;
  } kMaps[] = {{1, 4, 0xF0, 0xFF}, {2, 2, 0xFE, 0xFF}, {3, 3, 0x01, 0x00}};
  for (const auto& M : kMaps) {
    SCOPED_TRACE(M.PageNo);
    const int64_t Base = kPartHeaderBytes + M.PageNo * kPage;
    EXPECT_EQ(LeInt32(File, Base), -1);
    EXPECT_EQ(File[static_cast<size_t>(Base + 8)], M.Type);
    EXPECT_EQ(File[static_cast<size_t>(Base + 9)], 0);
    EXPECT_EQ(File[static_cast<size_t>(Base + 10)], 0);
    EXPECT_EQ(StoredDataByte(File, M.PageNo, 0), M.Byte0);
    EXPECT_EQ(StoredDataByte(File, M.PageNo, 1), M.Rest);
    EXPECT_EQ(StoredDataByte(File, M.PageNo, 4063), M.Rest);
    // Checksum type 0: XOR of the data words, here only the first word differs from its neighbours.
    EXPECT_EQ(Le32(File, static_cast<size_t>(Base + 4)), XorChecksumOracle(File.data() + Base + 32, 4064));
  }

  // A second manager reads the same maps back.
  Reopen();
  EXPECT_EQ(FFsm->ExtentCount(), 1);
  EXPECT_EQ(FFsm->MixedExtentCount(), 1);
  EXPECT_EQ(FFsm->FreeExtentCount(), 0);
  EXPECT_EQ(FFsm->PFSMap()[0], 0xF0);
  EXPECT_TRUE(Sgam(0));
}

TEST_F(FreeSpaceManagerTest, WholeExtentRequestOpensANewExtentAfterTheStartExtent) {
  const struct {
    // Free pages of the start extent are used first, even for a whole-extent request. Start page 1
    // yields 5 to 8 and then 9 to 12 from the new extent. Start page 9 lies in an extent that does
    // not exist yet, so all eight pages come from the new one.
    int32_t Start;
    std::vector<int32_t> Pages;
  } kCases[] = {{9, Range(9, 16)}, {1, {5, 6, 7, 8, 9, 10, 11, 12}}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Start);
    Create();
    Get(1, 1, false);
    EXPECT_EQ(Get(8, C.Start, true), C.Pages);
    EXPECT_EQ(FPfm->Header().PageCount, 17);
    EXPECT_EQ(FFsm->ExtentCount(), 2);
    EXPECT_FALSE(Gam(1));
    // A whole-extent request never leaves its extent shared, not even when pages 13 to 16 are
    // still unused.
    EXPECT_FALSE(Sgam(1));
    EXPECT_EQ(FFsm->FreeExtentCount(), 0);
  }
  // With start page 1 extent 0 was filled up, so it is no longer shared.
  EXPECT_FALSE(Sgam(0));
  EXPECT_EQ(FFsm->MixedExtentCount(), 0);
}

TEST_F(FreeSpaceManagerTest, FreeingAWholeExtentMarksItFreeAndCutsTheHostFile) {
  Get(1, 1, false);
  Get(8, 9, true);
  // The order is scrambled on purpose: the extent has to become free once all eight pages are
  // back, whichever comes last.
  Free({12, 9, 16, 10, 15, 11, 14, 13});
  EXPECT_TRUE(Gam(1));
  EXPECT_FALSE(Sgam(1));
  EXPECT_EQ(FFsm->FreeExtentCount(), 1);
  // The free extent lies at the end of the file, so its pages are cut off and 280 + 9 * 4096 =
  // 37144 bytes remain. The header keeps counting 17 pages, so the stored page count can exceed
  // what the file holds.
  EXPECT_EQ(HostBytes(), kPartHeaderBytes + 9 * kPage);
  EXPECT_EQ(FPfm->Header().PageCount, 17);
  auto File = ReadFileBytes(Path());
  EXPECT_EQ(LeInt32(File, kPartHeaderBytes + 48), 17);
  EXPECT_EQ(StoredDataByte(File, 1, 1), 0xFF);  // PFS bits of pages 9..16
  EXPECT_EQ(StoredDataByte(File, 2, 0), 0xFE);  // GAM: extent 0 taken, extent 1 free

  // The shorter file opens again with the same maps.
  Reopen();
  EXPECT_TRUE(Gam(1));
  EXPECT_EQ(FFsm->FreeExtentCount(), 1);
  EXPECT_EQ(FFsm->ExtentCount(), 2);

  // The extent is handed out again without growing the container; its pages
  // are written back before anybody reads them.
  EXPECT_EQ(Get(8, 9, true), Range(9, 16));
  EXPECT_EQ(FPfm->Header().PageCount, 17);
  TPageRecord Page;
  Page.PageType = kPageTypeUserData;
  FPfm->InitPage(Page);
  // Writing just the last page brings the file back to its full length, with pages 9 to 15 in
  // between.
  EXPECT_TRUE(FPfm->WritePage(Page, 16, -1));
  EXPECT_EQ(HostBytes(), kPartHeaderBytes + 17 * kPage);
}

TEST_F(FreeSpaceManagerTest, SharedExtentIsFilledBeforeTheContainerGrows) {
  Get(1, 1, false);
  // Page 8 is still free after this, which is why the extent stays shared.
  EXPECT_EQ(Get(3, 5, false), (std::vector<int32_t>{5, 6, 7}));
  EXPECT_TRUE(Sgam(0));
  // The extent's last page leaves it full and no longer shared.
  EXPECT_EQ(Get(1, 1, false), std::vector<int32_t>{8});
  EXPECT_FALSE(Sgam(0));
  EXPECT_EQ(FFsm->MixedExtentCount(), 0);
  EXPECT_EQ(FPfm->Header().PageCount, 9);
  // A partly freed extent is found again through the start page only.
  Free({6});
  EXPECT_EQ(FFsm->MixedExtentCount(), 0);
  // Extent 0 has page 6 free again, but releasing it did not mark the extent as shared. A request
  // that starts elsewhere does not see it and grows the container.
  EXPECT_EQ(Get(1, 9, false), std::vector<int32_t>{9});
  // Page 4 lies in extent 0, and the free pages of the start extent are looked up whether or not
  // it is marked as shared.
  EXPECT_EQ(Get(1, 4, false), std::vector<int32_t>{6});
}

TEST_F(FreeSpaceManagerTest, ReleasingPagesOutsideTheMapsChangesNothing) {
  Get(1, 1, false);
  const auto Pfs = FFsm->PFSMap();
  const auto Gams = FFsm->GAMMap();
  const auto Before = ReadFileBytes(Path());
  // The lists hold pages past the end, page 0, a negative number, the map pages themselves and a
  // mixture. None of them may change a map in memory or a byte on disk, since a released map page
  // could be handed out as user data.
  const std::vector<int32_t> kLists[] = {{9}, {100}, {0}, {-5}, {1, 2, 3}, {9, 0, 1}};
  for (const auto& L : kLists) {
    Free(L);
    EXPECT_EQ(FFsm->PFSMap(), Pfs);
    EXPECT_EQ(FFsm->GAMMap(), Gams);
  }
  EXPECT_EQ(ReadFileBytes(Path()), Before);
  EXPECT_EQ(FFsm->FreeExtentCount(), 0);
}

TEST_F(FreeSpaceManagerTest, ExtentGeometryDecidesWhereTheMapPagesLie) {
  const struct {
    int32_t ExtentPageCount;
    int32_t PageCount;
    int32_t ExtentCount;
  } kCases[] = {{1, 5, 4}, {2, 5, 2}, {8, 9, 1}, {16, 17, 1}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.ExtentPageCount);
    Create(4096, C.ExtentPageCount);
    EXPECT_EQ(Get(1, 1, false), std::vector<int32_t>{4});
    EXPECT_EQ(FPfm->Header().PageCount, C.PageCount);
    EXPECT_EQ(FFsm->ExtentCount(), C.ExtentCount);
    for (int32_t P = 1; P <= 4; ++P) EXPECT_FALSE(PageFree(P)) << P;
    // With extents of 1 or 2 pages this page comes from another growth. With 8 or 16 it was
    // already free in extent 0.
    EXPECT_EQ(Get(1, 1, false), std::vector<int32_t>{5});
  }
}

TEST(SpaceMapGeometry, SizesAndMapPagePlacesFromTheHeader) {
  // Worked by hand: B = PageDataSize * 8 bits; PFS bytes (B - B mod PPE) / 8;
  // extents per PFS page PFSBytes * 8 / PPE; GAM bytes (B - B mod that) / 8.
  const struct {
    // Second row, worked through: 512 bytes are 4096 bits, and 4096 mod 3 = 1 leaves 4095 bits or
    // 511 whole bytes. These cover 4088 / 3 = 1362 extents. For the GAM, 4096 mod 1362 = 10 leaves
    // 4086 bits or 510 bytes, so 4080 extents. The page count of 100 gives 99 / 3 = 33 extents.
    int32_t PageDataSize, ExtentPageCount, FirstExtentPageNo, PageCount;
    int32_t PFSBytes, PerPFS, GAMBytes, PerGAM, Extents;
    // Map pages repeat at the start of each range they cover. In the second row the next PFS page
    // is 1 + 1362 * 3 = 4087, and the next GAM page is 1 + 4080 * 3 + 1 = 12242, one further
    // because the first page of a range is left to the PFS.
    int64_t SecondPFSPage, SecondGAMPage;
    bool Valid;
  } kCases[] = {
      {4064, 8, 1, 9, 4064, 4064, 4064, 32512, 1, 32513, 260098, true},
      {512, 3, 1, 100, 511, 1362, 510, 4080, 33, 4087, 12242, true},
      {512, 3, 4, 100, 511, 1362, 510, 4080, 32, 4090, 12245, true},
      {512, 8, 1, 0, 512, 512, 512, 4096, 0, 4097, 32770, true},
      {512, 8192, 1, 10, 0, 0, 0, 0, 0, 1, 2, false},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(::testing::Message() << C.PageDataSize << "/" << C.ExtentPageCount << "/" << C.FirstExtentPageNo);
    // A page count of 0 has to give 0 extents and not a negative number. An extent of 8192 pages
    // does not fit into 4096 bits, so the sizes come out as 0 and the geometry counts as invalid.
    const TSpaceMapGeometry G = SpaceMapGeometry(C.PageDataSize, C.ExtentPageCount, C.FirstExtentPageNo, C.PageCount);
    EXPECT_EQ(G.Valid(), C.Valid);
    EXPECT_EQ(G.PFSPageBytes, C.PFSBytes);
    EXPECT_EQ(G.ExtentsPerPFSPage, C.PerPFS);
    EXPECT_EQ(G.GAMPageBytes, C.GAMBytes);
    EXPECT_EQ(G.ExtentsPerGAMPage, C.PerGAM);
    EXPECT_EQ(G.ExtentCount, C.Extents);
    EXPECT_EQ(G.PFSPageNo(0), C.FirstExtentPageNo);
    EXPECT_EQ(G.GAMPageNo(0), C.FirstExtentPageNo + 1);
    EXPECT_EQ(G.PFSPageNo(1), C.SecondPFSPage);
    EXPECT_EQ(G.GAMPageNo(1), C.SecondGAMPage);
  }
}

TEST_F(FreeSpaceManagerTest, InconsistentOrDamagedMapsFailCreation) {
  // Each case starts from a container of 9 pages with one PFS page and one GAM pair.
  const struct {
    const char* Name;
    // Either changes the header held by the page file manager or patches the file. Header changes
    // need no saving, as the new manager is built on the same page file manager.
    std::function<void(TPageFileManager&, const std::string&)> Damage;
    std::string Text;
  } kCases[] = {
      {"no PFS page", [](TPageFileManager& P, const std::string&) { P.Header().PFSPageCount = 0; },
       "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!"},
      {"no GAM page", [](TPageFileManager& P, const std::string&) { P.Header().GAMPageCount = 0; },
       "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!"},
      {"PFS page beyond the file", [](TPageFileManager& P, const std::string&) { P.Header().PFSPageCount = 2; },
       "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 32513"},
      {"GAM page beyond the file", [](TPageFileManager& P, const std::string&) { P.Header().GAMPageCount = 9; },
       "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 260098"},
      {"PFS data damaged",
       [](TPageFileManager&, const std::string& F) {
         // This byte was 0xFF. Changing it makes the data disagree with the checksum in the page
         // header, so the page no longer loads.
         const uint8_t B[] = {0x00};
         PatchFileBytes(F, kPartHeaderBytes + 1 * kPage + 32 + 100, B);
       },
       "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
      {"SGAM data damaged",
       [](TPageFileManager&, const std::string& F) {
         // This byte was 0. The GAM page before it is intact, which proves that the SGAM page is
         // checked separately and has its own message.
         const uint8_t B[] = {0x7F};
         PatchFileBytes(F, kPartHeaderBytes + 3 * kPage + 32 + 5, B);
       },
       "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 3"},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Name);
    Create();
    Get(1, 1, false);
    C.Damage(*FPfm, Path());
    try {
      // The maps are loaded in the constructor, so a damaged container is refused before any page
      // can be handed out.
      TFreeSpaceManager Fsm(*FPfm);
      ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()), C.Text);
    }
  }
}

TEST_F(FreeSpaceManagerTest, ExtentWiderThanAMapPageIsRejected) {
  // 544-byte pages: 4096 bits per map page.
  Create(544, 4096);
  EXPECT_EQ(FFsm->ExtentsPerPFSPage(), 1);
  try {
    // An extent of 4093 pages is smaller than the 4096 bits of a page but still does not fit.
    // Rounding down to whole bytes leaves 511 bytes, and their 4088 bits cannot describe a
    // complete extent.
    Create(544, 4093);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), kFsmGeometryError);
  }
}

TEST_F(FreeSpaceManagerTest, GAMPageOffAPFSBoundaryStopsGrowthAndKeepsTheHeader) {
  // 544-byte pages in 3-page extents: a PFS page covers 1362 extents, a GAM
  // page 4080, which is no multiple of 1362.
  Create(544, 3);
  ASSERT_EQ(FFsm->ExtentsPerPFSPage(), 1362);
  ASSERT_EQ(FFsm->ExtentsPerGAMPage(), 4080);
  TIntegerArray Pages(0, 10, 10);
  try {
    // 4100 extents go past the 4080 that one GAM page covers, so a second GAM page would be due at
    // extent 4080. PFS ranges begin at extents 2724 and 4086, so it would not lie at the start of
    // one.
    FFsm->GetPages(4100 * 3, 1, Pages, true);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), kFsmGeometryGrowError);
  }
  // The error must come before anything is changed: the counts, the extents and the page list are
  // those of the empty container.
  EXPECT_EQ(FPfm->Header().PFSPageCount, 0);
  EXPECT_EQ(FPfm->Header().GAMPageCount, 0);
  EXPECT_EQ(FFsm->ExtentCount(), 0);
  EXPECT_EQ(FFsm->PFSPageMap.ItemCount(), 0);
  // Below the boundary the container still grows: extent 0 holds the three
  // map pages, extent 1 pages 4 to 6.
  EXPECT_EQ(Get(2, 1, false), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(FPfm->Header().PageCount, 7);
}

TEST_F(FreeSpaceManagerTest, FailedGrowthWritesNoMapPageAndKeepsTheCounts) {
  auto Plan = std::make_shared<TFaultPlan>();
  Create(4096, 8, FaultyPartFactory(Plan));
  Get(1, 1, false);
  // The limit equals the present size, so the file cannot grow by a single byte.
  Plan->RoomLimit = HostBytes();
  const auto Before = ReadFileBytes(Path());

  TIntegerArray Pages(0, 10, 10);
  // Lack of room is reported by the return value and not by an exception. The file must stay
  // identical, because a map page written before the failure would describe an extent that does
  // not exist.
  EXPECT_FALSE(FFsm->GetPages(8, 9, Pages, true));
  EXPECT_EQ(ReadFileBytes(Path()), Before);
  EXPECT_EQ(FPfm->Header().PageCount, 9);
  EXPECT_EQ(FPfm->Header().PFSPageCount, 1);
  EXPECT_EQ(FPfm->Header().GAMPageCount, 1);
  EXPECT_EQ(FFsm->ExtentCount(), 1);
  EXPECT_EQ(FFsm->FreeExtentCount(), 0);

  // The extent's own free pages are still there, and growth works again with room.
  EXPECT_EQ(Get(4, 1, false), Range(5, 8));
  // Lifts the limit. The failed attempt must not have left anything behind that blocks the same
  // request now.
  Plan->RoomLimit = -1;
  EXPECT_EQ(Get(8, 9, true), Range(9, 16));
  Reopen();
  EXPECT_EQ(FFsm->ExtentCount(), 2);
  EXPECT_FALSE(PageFree(16));
}

TEST_F(FreeSpaceManagerTest, GrowthBeyondPageNumbersIsAFullContainer) {
  TIntegerArray Pages(0, 10, 10);
  // Together with the map pages this request needs more pages than a 32-bit page number can count.
  // It has to be refused before the sum overflows, and the container keeps just its header page.
  EXPECT_FALSE(FFsm->GetPages(INT32_MAX - 4, 1, Pages, false));
  EXPECT_EQ(Pages.ItemCount(), 0);
  EXPECT_EQ(FPfm->Header().PageCount, 1);
}

TEST_F(FreeSpaceManagerTest, EveryFailedWriteFailsTheCall) {
  // Declared outside the callback because the callback returns a reference to the plan, which has
  // to outlive it.
  std::shared_ptr<TFaultPlan> Plan;
  const std::vector<std::string> Seen = FaultSweep(
      60,
      [&]() -> TFaultPlan& {
        // Each run gets its own plan and a new container, so a failure in one run cannot influence
        // the next.
        Plan = std::make_shared<TFaultPlan>();
        Create(4096, 8, FaultyPartFactory(Plan));
        return *Plan;
      },
      [&] {
        TIntegerArray Pages(0, 10, 10);
        return FFsm->GetPages(1, 1, Pages, false);
      });
  EXPECT_TRUE(EveryFaultFailedCleanly(Seen));
  // A failed write may surface in two ways: GetPages returns false, or one of the manager's Save
  // methods throws with its own name at the start of the text.
  for (const std::string& Text : Seen) EXPECT_TRUE(Text == kSweepFalse || Text.starts_with("TFreeSpaceManager.Save")) << Text;
}

}  // namespace
}  // namespace sfs
