/*
 * Hands out and takes back container pages through three bitmaps: a PFS bit is set for a free
 * page, a GAM bit for a wholly free extent, an SGAM bit for a partly used extent open to
 * single-page requests. The constructor loads them with the geometry derived from the header.
 * GetPages tries the extent of a given start page, then a scan, then a growth of the file;
 * FreePages sets the bits again and cuts the free end off. Both change memory first and then write
 * the map pages flagged dirty. ResetMaps rebuilds all maps from a list of used pages.
 */
#include "sfs/engine/FreeSpaceManager.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "platform/Exception.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

// The state AddExtents changes, so that a growth the host file refuses can be
// taken back: header counts written later by anybody must never name map
// pages that were not made.
struct TFreeSpaceManager::TRequest {
  int32_t Count;
  bool WholeExtents;
  // The caller's list, filled in place; its item count is the progress measure that the loops
  // compare with Count.
  TIntegerArray& Pages;
  // One item for each PFS page, where 1 means the page must be written. AddExtents and
  // UndoAddExtents resize it together with PFSPageMap, because SavePFS refuses lists of different
  // lengths. GAMDirty follows GAMPageMap in the same way.
  TIntegerArray PFSDirty;
  TIntegerArray GAMDirty;

  // The state at the start of AddExtents, not of the request: pages taken from older extents
  // before the growth are already reflected in these counts.
  int32_t OldExtentCount = 0;
  int32_t OldPFSPageCount = 0;
  int32_t OldGAMPageCount = 0;
  size_t OldPFSMapSize = 0;
  size_t OldGAMMapSize = 0;
  int32_t OldFreeExtentCount = 0;
  int32_t OldMixedExtentCount = 0;
  // The number of extents UndoAddExtents has to reset, so it must be set before each call of that
  // method.
  int32_t Added = 0;
  // Pages of the first added extent that lie below PageCount already (a
  // growth cut short leaves them), and their map bits as they were.
  int64_t Existing = 0;
  std::vector<bool> ExistingBits{};
  bool ExistingGAM = false;
  bool ExistingSGAM = false;
};

namespace {

// Counts whole bytes with popcount and the remaining bits singly. For 19 bits that is two bytes
// and then bits 16 to 18. The rest of the last byte must stay out of the count, because GAM bits
// beyond the last extent are set although no extent stands behind them.
int32_t CountSetBits(const std::vector<uint8_t>& Map, int64_t Bits) {
  int64_t N = 0;
  const int64_t FullBytes = std::min<int64_t>(Bits / 8, static_cast<int64_t>(Map.size()));
  for (int64_t I = 0; I < FullBytes; ++I) N += std::popcount(Map[static_cast<size_t>(I)]);
  for (int64_t I = FullBytes * 8; I < Bits; ++I) N += TFreeSpaceManager::GetBit(Map, I) ? 1 : 0;
  return static_cast<int32_t>(N);
}

}  // namespace

// Bit 0 is the lowest bit of byte 0, so index 10 is mask 4 in byte 1. An index outside the map is
// ignored, which lets UndoAddExtents restore bits that may lie past the end of the shortened maps.
void TFreeSpaceManager::SetBit(std::vector<uint8_t>& Map, int64_t I, bool Value) {
  if (I < 0 || I / 8 >= static_cast<int64_t>(Map.size())) return;
  const auto Mask = static_cast<uint8_t>(1u << (I % 8));
  auto& Byte = Map[static_cast<size_t>(I / 8)];
  Byte = Value ? static_cast<uint8_t>(Byte | Mask) : static_cast<uint8_t>(Byte & ~Mask);
}

// Reads false outside the map, so a map that was not loaded offers no free page and no free
// extent.
bool TFreeSpaceManager::GetBit(const std::vector<uint8_t>& Map, int64_t I) {
  if (I < 0 || I / 8 >= static_cast<int64_t>(Map.size())) return false;
  return (Map[static_cast<size_t>(I / 8)] >> (I % 8)) & 1;
}

// Works out how much one map page covers. With 4080 data bytes and 8 pages an extent there are
// 32640 bits: a PFS page then describes 32640 pages, or 4080 extents, and a GAM page describes
// 32640 extents, the reach of 8 PFS pages. Bits that do not fill a whole unit are left unused. The
// early returns keep zero from becoming a divisor further down.
TSpaceMapGeometry SpaceMapGeometry(int32_t PageDataSize, int32_t ExtentPageCount, int32_t FirstExtentPageNo,
                                   int32_t PageCount) {
  TSpaceMapGeometry G;
  G.ExtentPageCount = ExtentPageCount;
  G.FirstExtentPageNo = FirstExtentPageNo;
  if (ExtentPageCount < 1) return G;
  const int64_t PPE = ExtentPageCount;
  const int64_t B = static_cast<int64_t>(std::max(PageDataSize, 0)) * 8;
  G.PFSPageBytes = static_cast<int32_t>((B - B % PPE) / 8);
  G.ExtentsPerPFSPage = static_cast<int32_t>(static_cast<int64_t>(G.PFSPageBytes) * 8 / PPE);
  // A tail shorter than a full extent is not counted. AddExtents picks it up later as the existing
  // part of the first extent it adds.
  G.ExtentCount = PageCount > FirstExtentPageNo ? (PageCount - FirstExtentPageNo) / ExtentPageCount : 0;
  if (G.ExtentsPerPFSPage < 1) return G;
  G.GAMPageBytes = static_cast<int32_t>((B - B % G.ExtentsPerPFSPage) / 8);
  G.ExtentsPerGAMPage = G.GAMPageBytes * 8;
  return G;
}

TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& PageFileManager) : FPageFileManager(PageFileManager) {
  const TContainerHeader& H = FPageFileManager.Header();
  FPageDataSize = FPageFileManager.PageDataSize();
  FGeometry = SpaceMapGeometry(FPageDataSize, H.ExtentPageCount, H.FirstExtentPageNo, H.PageCount);
  if (!FGeometry.Valid()) RaiseText(kFsmGeometryError);
  FExtentPageCount = FGeometry.ExtentPageCount;
  FPFSPageBytes = FGeometry.PFSPageBytes;
  FExtentsPerPFSPage = FGeometry.ExtentsPerPFSPage;
  FGAMPageBytes = FGeometry.GAMPageBytes;
  FExtentsPerGAMPage = FGeometry.ExtentsPerGAMPage;
  FExtentCount = FGeometry.ExtentCount;

  // The map pages must reach every extent, because an extent number divided by the extents per map
  // page is later used as an index into the page lists and dirty lists.
  if (H.PFSPageCount < 0 || static_cast<int64_t>(H.PFSPageCount) * FExtentsPerPFSPage < FExtentCount)
    RaiseText(kFsmPFSCountError);
  if (H.GAMPageCount < 0 || static_cast<int64_t>(H.GAMPageCount) * FExtentsPerGAMPage < FExtentCount)
    RaiseText(kFsmGAMCountError);

  try {
    LoadPFS();
    LoadGAM();
  } catch (const Exception& E) {
    // The maps are needed to allocate, not to read: a read-only container
    // still opens, and only a change would need them.
    if (!FPageFileManager.ReadOnly()) throw;
    // A non-empty text here marks the maps as unusable: GetPages, FreePages and ResetMaps raise it
    // before they touch anything.
    FMapsError = E.what();
    PFSPageMap.SetSize(0);
    GAMPageMap.SetSize(0);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(FPFSMap);
    std::vector<uint8_t>().swap(FGAMMap);
    std::vector<uint8_t>().swap(FSGAMMap);
  }
  // Both counters are taken from the bits rather than from the header. After a failed load the
  // maps are empty and both come out as zero.
  FFreeExtentCount = CountSetBits(FGAMMap, FExtentCount);
  FMixedExtentCount = CountSetBits(FSGAMMap, FExtentCount);
}

TFreeSpaceManager::~TFreeSpaceManager() = default;

bool TFreeSpaceManager::MapPageIsStored(int64_t PageNo, int32_t DataSize) {
  // Checked before reading, so a header that claims more map pages than the
  // file holds ends in the load error rather than in a large allocation.
  if (PageNo < 1 || PageNo >= FPageFileManager.Header().PageCount) return false;
  // The page number is 64 bits wide, so the product cannot overflow an int32. This tests the real
  // file length as well, since a file may be shorter than its PageCount says.
  const int64_t End = PageNo * FPageFileManager.Header().PageSize + static_cast<int64_t>(kPageHeaderSize) + DataSize;
  return End <= FPageFileManager.FileSize();
}

void TFreeSpaceManager::LoadPFS() {
  const TContainerHeader& H = FPageFileManager.Header();
  PFSPageMap.SetSize(0);
  std::vector<uint8_t>().swap(FPFSMap);
  TPageRecord Page;
  for (int32_t K = 0; K < H.PFSPageCount; ++K) {
    const int64_t N = FGeometry.PFSPageNo(K);
    if (!MapPageIsStored(N, FPFSPageBytes)) RaiseError(kFsmLoadPFSWhere, kFsmLoadPageProblem, N);
    PFSPageMap.Add(static_cast<int32_t>(N));
    // The buffer grows page by page, after the check above has passed. The pointer for reading is
    // taken only after the resize, because growing can move the vector's memory.
    FPFSMap.resize(FPFSMap.size() + static_cast<size_t>(FPFSPageBytes));
    Page.pData = FPFSMap.data() + static_cast<size_t>(K) * static_cast<size_t>(FPFSPageBytes);
    if (!FPageFileManager.ReadPage(Page, static_cast<int32_t>(N), FPFSPageBytes))
      RaiseError(kFsmLoadPFSWhere, kFsmLoadPageProblem, N);
  }
}

void TFreeSpaceManager::LoadGAM() {
  const TContainerHeader& H = FPageFileManager.Header();
  GAMPageMap.SetSize(0);
  std::vector<uint8_t>().swap(FGAMMap);
  std::vector<uint8_t>().swap(FSGAMMap);
  TPageRecord Page;
  for (int32_t M = 0; M < H.GAMPageCount; ++M) {
    const int64_t N = FGeometry.GAMPageNo(M);
    if (!MapPageIsStored(N, FGAMPageBytes)) RaiseError(kFsmLoadGAMWhere, kFsmLoadPageProblem, N);
    // The SGAM page directly follows its GAM page, so GAMPageMap stores just the first number of
    // the pair and N + 1 is derived wherever it is needed.
    if (!MapPageIsStored(N + 1, FGAMPageBytes)) RaiseError(kFsmLoadGAMWhere, kFsmLoadSGAMPageProblem, N + 1);
    GAMPageMap.Add(static_cast<int32_t>(N));
    const size_t Offset = static_cast<size_t>(M) * static_cast<size_t>(FGAMPageBytes);
    FGAMMap.resize(Offset + static_cast<size_t>(FGAMPageBytes));
    FSGAMMap.resize(Offset + static_cast<size_t>(FGAMPageBytes));
    Page.pData = FGAMMap.data() + Offset;
    if (!FPageFileManager.ReadPage(Page, static_cast<int32_t>(N), FGAMPageBytes))
      RaiseError(kFsmLoadGAMWhere, kFsmLoadPageProblem, N);
    Page.pData = FSGAMMap.data() + Offset;
    if (!FPageFileManager.ReadPage(Page, static_cast<int32_t>(N + 1), FGAMPageBytes))
      RaiseError(kFsmLoadGAMWhere, kFsmLoadSGAMPageProblem, N + 1);
  }
}

void TFreeSpaceManager::WriteMapPage(uint8_t* Data, int32_t PageNo, uint8_t PageType, int32_t DataSize,
                                     const char* Where, const char* Problem) {
  TPageRecord Page;  // NextPageNo -1, no encryption, checksum type 0, reserved zero
  Page.PageType = PageType;
  Page.pData = Data;
  if (!FPageFileManager.WritePage(Page, PageNo, DataSize)) RaiseError(Where, Problem, PageNo);
}

void TFreeSpaceManager::SavePFS(const TIntegerArray& Pages) {
  if (Pages.ItemCount() != PFSPageMap.ItemCount()) RaiseText(kFsmSavePFSCountError);
  for (int32_t K = 0; K < Pages.ItemCount(); ++K) {
    if (Pages[K] != 1) continue;
    WriteMapPage(FPFSMap.data() + static_cast<size_t>(K) * static_cast<size_t>(FPFSPageBytes), PFSPageMap[K],
                 kPageTypePFS, FPFSPageBytes, kFsmSavePFSWhere, kFsmSavePageProblem);
  }
}

// Writes a GAM page and its SGAM page together under one dirty flag, since most changes to an
// extent's state touch both bits.
void TFreeSpaceManager::SaveGAM(const TIntegerArray& Pages) {
  if (Pages.ItemCount() != GAMPageMap.ItemCount()) RaiseText(kFsmSaveGAMCountError);
  for (int32_t M = 0; M < Pages.ItemCount(); ++M) {
    if (Pages[M] != 1) continue;
    const size_t Offset = static_cast<size_t>(M) * static_cast<size_t>(FGAMPageBytes);
    WriteMapPage(FGAMMap.data() + Offset, GAMPageMap[M], kPageTypeGAM, FGAMPageBytes, kFsmSaveGAMWhere,
                 kFsmSavePageProblem);
    WriteMapPage(FSGAMMap.data() + Offset, GAMPageMap[M] + 1, kPageTypeSGAM, FGAMPageBytes, kFsmSaveGAMWhere,
                 kFsmSaveSGAMPageProblem);
  }
}

// Takes the free pages of extent E in ascending order until the request is met. It looks at the
// PFS bits alone, so GetPages can continue in an extent that the scan would pass over.
void TFreeSpaceManager::TakeFromExtent(int32_t E, TRequest& R) {
  const int64_t First = static_cast<int64_t>(E) * FExtentPageCount;
  const int64_t Last = First + FExtentPageCount - 1;
  const int32_t FirstExtentPageNo = FPageFileManager.Header().FirstExtentPageNo;
  for (int64_t P = First; P <= Last && R.Pages.ItemCount() < R.Count; ++P) {
    if (!GetBit(FPFSMap, P)) continue;
    R.PFSDirty[E / FExtentsPerPFSPage] = 1;
    SetBit(FPFSMap, P, false);
    R.Pages.Add(static_cast<int32_t>(P + FirstExtentPageNo));
    // The counters follow the bits, so they stay the number of set bits even
    // when a damaged map holds an extent marked both free and shared.
    if (P == First) {
      if (GetBit(FGAMMap, E) && FFreeExtentCount > 0) --FFreeExtentCount;
      SetBit(FGAMMap, E, false);
      // A request for whole extents removes the extent from both maps with its first page, so
      // later scans do not give its remaining pages to others. A single-page request marks it
      // shared instead, and the next such request can fill it up.
      if (R.WholeExtents) {
        if (GetBit(FSGAMMap, E)) --FMixedExtentCount;
        SetBit(FSGAMMap, E, false);
      } else {
        if (!GetBit(FSGAMMap, E)) ++FMixedExtentCount;
        SetBit(FSGAMMap, E, true);
      }
      R.GAMDirty[E / FExtentsPerGAMPage] = 1;
    }
    // Pages are taken in ascending order, so once the last one goes no free page is left before
    // it, and the extent leaves both maps.
    if (P == Last) {
      if (GetBit(FSGAMMap, E)) --FMixedExtentCount;
      if (GetBit(FGAMMap, E) && FFreeExtentCount > 0) --FFreeExtentCount;
      SetBit(FGAMMap, E, false);
      SetBit(FSGAMMap, E, false);
      R.GAMDirty[E / FExtentsPerGAMPage] = 1;
    }
  }
}

// E is passed by reference and keeps its position after the call. A scan that runs out of extents
// stops at FExtentCount, which is where the first extent of a following growth will be.
void TFreeSpaceManager::ScanExtents(int32_t& E, TRequest& R) {
  for (; E < FExtentCount && R.Pages.ItemCount() < R.Count; ++E) {
    // 64 extents at a time past runs with neither bit: the same extent is
    // found, without a step for every full one on the way.
    if (E % 64 == 0) {
      const size_t Byte = static_cast<size_t>(E) / 8;
      if (E + 64 <= FExtentCount && Byte + 8 <= FGAMMap.size() && Byte + 8 <= FSGAMMap.size()) {
        uint64_t Free;
        uint64_t Shared = 0;
        std::memcpy(&Free, FGAMMap.data() + Byte, 8);
        if (!R.WholeExtents) std::memcpy(&Shared, FSGAMMap.data() + Byte, 8);
        if ((Free | Shared) == 0) {
          // The loop's own increment supplies the 64th step.
          E += 63;
          continue;
        }
      }
    }
    if (GetBit(FGAMMap, E) || (GetBit(FSGAMMap, E) && !R.WholeExtents)) TakeFromExtent(E, R);
  }
}

// Adds extents to the maps and to the header's map page counts until Need usable pages are gained,
// and returns how many extents that took. The file is not touched: GetPages calls AddPages
// afterwards and UndoAddExtents if that is refused. Pages used by new map pages do not count as
// gained, so more extents may be added than Need alone would suggest.
int32_t TFreeSpaceManager::AddExtents(int32_t Need, TRequest& R) {
  TContainerHeader& H = FPageFileManager.Header();
  const int64_t PPE = FExtentPageCount;
  R.OldExtentCount = FExtentCount;
  R.OldPFSPageCount = H.PFSPageCount;
  R.OldGAMPageCount = H.GAMPageCount;
  R.OldPFSMapSize = FPFSMap.size();
  R.OldGAMMapSize = FGAMMap.size();
  R.OldFreeExtentCount = FFreeExtentCount;
  R.OldMixedExtentCount = FMixedExtentCount;
  R.Added = 0;

  const int32_t E0 = FExtentCount;
  // With FirstExtentPageNo 1, 8 pages an extent and a PageCount of 20, there are 2 full extents
  // and 20 - 1 - 16 = 3 existing pages. Adding 2 extents then needs 16 - 3 = 13 new pages, for a
  // PageCount of 33.
  R.Existing = std::clamp<int64_t>(static_cast<int64_t>(H.PageCount) - H.FirstExtentPageNo - E0 * PPE, 0, PPE - 1);
  R.ExistingBits.clear();
  for (int64_t P = E0 * PPE; P < E0 * PPE + R.Existing; ++P) R.ExistingBits.push_back(GetBit(FPFSMap, P));
  R.ExistingGAM = GetBit(FGAMMap, E0);
  R.ExistingSGAM = GetBit(FSGAMMap, E0);
  int64_t Gained = 0;
  int32_t Added = 0;
  auto MarkFree = [&](int64_t X) {
    SetBit(FGAMMap, X, true);
    SetBit(FSGAMMap, X, false);
    for (int64_t P = X * PPE; P < X * PPE + PPE; ++P) SetBit(FPFSMap, P, true);
  };
  // True if both kinds of map page, including those just added, reach extent X. Without that,
  // SetBit would drop the new extent's bits unnoticed.
  auto Covered = [&](int64_t X) {
    return X < static_cast<int64_t>(H.PFSPageCount) * FExtentsPerPFSPage &&
           X < static_cast<int64_t>(H.GAMPageCount) * FExtentsPerGAMPage;
  };
  while (Gained < Need) {
    const int64_t E = static_cast<int64_t>(E0) + Added;
    // A map page is due when the next extent is the first one past the reach of the present map
    // pages. It is placed at the start of that very extent.
    const bool PFSDue = E == static_cast<int64_t>(FExtentsPerPFSPage) * H.PFSPageCount;
    const bool GAMDue = E == static_cast<int64_t>(FExtentsPerGAMPage) * H.GAMPageCount;
    if (!PFSDue && !GAMDue) {
      if (!Covered(E)) {
        R.Added = Added;
        UndoAddExtents(R);
        RaiseText(kFsmGeometryGrowError);
      }
      // A new extent reads free already; set it so a damaged tail cannot say otherwise.
      MarkFree(E);
      if (E == E0 && R.Existing > 0) {
        // Its stored pages keep their bits: they may be in use.
        int64_t Free = 0;
        for (int64_t P = 0; P < PPE; ++P) {
          if (P < R.Existing) SetBit(FPFSMap, E * PPE + P, R.ExistingBits[static_cast<size_t>(P)]);
          Free += GetBit(FPFSMap, E * PPE + P) ? 1 : 0;
        }
        // An extent with used pages joins as shared. Its free pages count only for single-page
        // requests, because a scan for whole extents skips shared ones.
        if (Free < PPE) {
          SetBit(FGAMMap, E, false);
          SetBit(FSGAMMap, E, true);
          ++FMixedExtentCount;
          if (!R.WholeExtents) Gained += Free;
          ++Added;
          continue;
        }
      }
      Gained += PPE;
      ++FFreeExtentCount;
      ++Added;
      continue;
    }
    if (GAMDue && !PFSDue) {
      // The GAM pair would have to lie in an extent without a PFS page in front.
      R.Added = Added;
      UndoAddExtents(R);
      RaiseText(kFsmGeometryGrowError);
    }
    const int64_t FirstIndex = E * PPE;
    const int64_t FirstPageNo = FirstIndex + H.FirstExtentPageNo;
    // The header count, the bitmap, the page list and the dirty list grow together; SavePFS and
    // the index calculations rely on their agreement.
    ++H.PFSPageCount;
    // New bits start as free, so the part of the map beyond the last extent already has the state
    // a later growth expects.
    FPFSMap.resize(FPFSMap.size() + static_cast<size_t>(FPFSPageBytes), 0xFF);
    PFSPageMap.Add(static_cast<int32_t>(FirstPageNo));
    R.PFSDirty.Add(1);
    int64_t Used = 1;
    if (GAMDue) {
      ++H.GAMPageCount;
      FGAMMap.resize(FGAMMap.size() + static_cast<size_t>(FGAMPageBytes), 0xFF);
      FSGAMMap.resize(FSGAMMap.size() + static_cast<size_t>(FGAMPageBytes), 0x00);
      GAMPageMap.Add(static_cast<int32_t>(FirstPageNo + 1));
      R.GAMDirty.Add(1);
      // The PFS page, the GAM page and the SGAM page, in this order.
      Used = 3;
    }
    // Rounds up to whole extents. With 8 pages an extent, 3 map pages take 1 extent; with 2 pages
    // an extent they take 2, the second of them half used.
    const int64_t Full = Used / PPE + (Used % PPE > 0 ? 1 : 0);
    if (!Covered(E + Full - 1)) {
      R.Added = Added;
      UndoAddExtents(R);
      RaiseText(kFsmGeometryGrowError);
    }
    for (int64_t X = E; X < E + Full; ++X) MarkFree(X);
    for (int64_t P = FirstIndex; P < FirstIndex + Used; ++P) SetBit(FPFSMap, P, false);
    // Extents before the tail consist of map pages only. They are full, so they get neither bit.
    for (int64_t X = E; X < E + Full - 1; ++X) {
      SetBit(FGAMMap, X, false);
      SetBit(FSGAMMap, X, false);
    }
    const int64_t Tail = E + Full - 1;
    SetBit(FGAMMap, Tail, false);
    if (Used % PPE > 0) {
      ++FMixedExtentCount;
      SetBit(FSGAMMap, Tail, true);
      // With 8 pages an extent and 3 map pages, 5 pages are gained. A request for whole extents
      // gains none here and the loop goes on.
      if (!R.WholeExtents) Gained += PPE - Used % PPE;
    } else {
      SetBit(FSGAMMap, Tail, false);
    }
    Added += static_cast<int32_t>(Full);
  }
  // Set only after the loop, so that an undo on one of the error paths still finds the old extent
  // count in force.
  FExtentCount = E0 + Added;
  R.Added = Added;
  return Added;
}

// Puts maps, lists, header counts and counters back to what AddExtents recorded. The added extents
// are reset first, while the maps still have their grown size, and the saved bits of the partly
// existing extent come last, because the reset has overwritten them.
void TFreeSpaceManager::UndoAddExtents(TRequest& R) {
  TContainerHeader& H = FPageFileManager.Header();
  const int64_t PPE = FExtentPageCount;
  // Bits beyond the last extent read free.
  for (int64_t X = R.OldExtentCount; X < static_cast<int64_t>(R.OldExtentCount) + R.Added; ++X) {
    SetBit(FGAMMap, X, true);
    SetBit(FSGAMMap, X, false);
    for (int64_t P = X * PPE; P < X * PPE + PPE; ++P) SetBit(FPFSMap, P, true);
  }
  FPFSMap.resize(R.OldPFSMapSize);
  FGAMMap.resize(R.OldGAMMapSize);
  FSGAMMap.resize(R.OldGAMMapSize);
  PFSPageMap.SetSize(R.OldPFSPageCount);
  GAMPageMap.SetSize(R.OldGAMPageCount);
  R.PFSDirty.SetSize(R.OldPFSPageCount);
  R.GAMDirty.SetSize(R.OldGAMPageCount);
  H.PFSPageCount = R.OldPFSPageCount;
  H.GAMPageCount = R.OldGAMPageCount;
  FExtentCount = R.OldExtentCount;
  FFreeExtentCount = R.OldFreeExtentCount;
  FMixedExtentCount = R.OldMixedExtentCount;
  const int64_t First = static_cast<int64_t>(R.OldExtentCount) * PPE;
  for (size_t P = 0; P < R.ExistingBits.size(); ++P) SetBit(FPFSMap, First + static_cast<int64_t>(P), R.ExistingBits[P]);
  SetBit(FGAMMap, R.OldExtentCount, R.ExistingGAM);
  SetBit(FSGAMMap, R.OldExtentCount, R.ExistingSGAM);
  R.Added = 0;
}

// Fills Pages with Count page numbers and returns false if the numbers could pass the int32 range
// or the file cannot grow. Map errors are raised as exceptions. The numbers need not be ascending:
// those from the start page's extent come first, and the scan then begins at extent 0.
bool TFreeSpaceManager::GetPages(int32_t Count, int32_t StartPageNo, TIntegerArray& Pages, bool WholeExtents) {
  TContainerHeader& H = FPageFileManager.Header();
  Pages.SetSize(0);
  if (!FMapsError.empty()) RaiseText(FMapsError);
  // Every page number must stay an int32. The bound covers the request, the
  // rounding to whole extents and one map page group per PFS page's reach.
  if (Count > 0 && static_cast<int64_t>(H.PageCount) + 2 * static_cast<int64_t>(Count) +
                           4 * static_cast<int64_t>(FExtentPageCount) + 16 >
                       INT32_MAX)
    return false;

  TRequest R{Count, WholeExtents, Pages, TIntegerArray(H.PFSPageCount, 1, 10), TIntegerArray(H.GAMPageCount, 1, 10)};

  int64_t E = (static_cast<int64_t>(StartPageNo) - H.FirstExtentPageNo) / FExtentPageCount;
  if (E >= 0 && E < FExtentCount)
    TakeFromExtent(static_cast<int32_t>(E), R);
  else
    E = 0;
  int32_t ScanFrom = static_cast<int32_t>(E);

  // The counters spare a scan that could find nothing. ScanFrom then stays at the start extent and
  // the scan after the growth runs from there.
  if (Pages.ItemCount() < Count &&
      (WholeExtents ? FFreeExtentCount > 0 : (FMixedExtentCount > 0 || FFreeExtentCount > 0))) {
    ScanFrom = 0;
    ScanExtents(ScanFrom, R);
  }

  bool Result = true;
  if (Pages.ItemCount() < Count) {
    const int32_t Added = AddExtents(Count - Pages.ItemCount(), R);
    if (Added == 0) RaiseText(kFsmNoExtentsAdded);
    // Pages of the first new extent that the file already holds are not added again.
    Result = FPageFileManager.AddPages(static_cast<int32_t>(FExtentPageCount * static_cast<int64_t>(Added) - R.Existing));
    // The maps were extended before the file, so a refused growth must be taken out of them before
    // anyone writes the header counts.
    if (!Result) {
      UndoAddExtents(R);
    } else {
      ScanExtents(ScanFrom, R);
      if (Pages.ItemCount() < Count) RaiseText(kFsmTooFewPagesAdded);
    }
  }

  if (Result && Pages.ItemCount() > 0) {
    const auto Items = Pages.Items();
    // The list may be out of order, so the last item is not necessarily the highest. Extents in
    // the maps can reach past the present end of the file: with a PageCount of 10 and a highest
    // page of 14, 5 pages are added.
    const int32_t Max = *std::max_element(Items.begin(), Items.end());
    if (H.PageCount - 1 < Max) Result = FPageFileManager.AddPages(Max - H.PageCount + 1);
  }

  if (Result) {
    SaveGAM(R.GAMDirty);
    SavePFS(R.PFSDirty);
    // Pages that were free hold nothing a rollback must bring back.
    for (const int32_t P : Pages.Items()) FPageFileManager.Pager().NoteAllocated(P);
  }
  return Result;
}

// Index counts from FirstExtentPageNo, not from page 0. GetBit alone would report a page past the
// map as used.
bool TFreeSpaceManager::PageIsFree(int64_t Index) const {
  // Bits beyond the map read as free.
  if (Index / 8 >= static_cast<int64_t>(FPFSMap.size())) return true;
  return GetBit(FPFSMap, Index);
}

// Walks down from the last page covered by both the file and the map. At the top bit of a byte
// that is all free it jumps 8 bits, for instance from index 23 to 15. Map pages count as used.
// Returns 0 if no page from FirstExtentPageNo on is in use.
int32_t TFreeSpaceManager::HighestUsedPage() const {
  const TContainerHeader& H = FPageFileManager.Header();
  int64_t I = std::min<int64_t>(static_cast<int64_t>(H.PageCount) - H.FirstExtentPageNo - 1,
                                static_cast<int64_t>(FPFSMap.size()) * 8 - 1);
  while (I >= 0) {
    // Whole free bytes are skipped at once.
    if (I % 8 == 7 && FPFSMap[static_cast<size_t>(I / 8)] == 0xFF) {
      I -= 8;
      continue;
    }
    if (!PageIsFree(I)) return static_cast<int32_t>(I + H.FirstExtentPageNo);
    --I;
  }
  return 0;
}

// Works from positions alone, without reading the maps. With FirstExtentPageNo 1, page 1 is a PFS
// page at index 0, and pages 2 and 3 are the GAM and SGAM pages at indexes 1 and 2; the pattern
// repeats at each kind's own step. The header counts limit the answer to map pages that exist.
bool TFreeSpaceManager::IsMapPage(int32_t PageNo) const {
  const TContainerHeader& H = FPageFileManager.Header();
  const int64_t Index = static_cast<int64_t>(PageNo) - H.FirstExtentPageNo;
  if (Index < 0) return false;
  const int64_t PFSStep = FGeometry.PagesPerPFSPage();
  if (Index % PFSStep == 0 && Index / PFSStep < H.PFSPageCount) return true;
  const int64_t GAMStep = FGeometry.PagesPerGAMPage();
  return Index >= 1 && (Index - 1) % GAMStep <= 1 && (Index - 1) / GAMStep < H.GAMPageCount;
}

// Marks the pages free, updates the extents they belong to, saves the changed map pages and
// shortens the file if its end became free. The caller's list is sorted in place. A page named
// twice does no harm to the counters, since they are changed once per extent and only where a bit
// really changes.
void TFreeSpaceManager::FreePages(TIntegerArray& Pages) {
  TContainerHeader& H = FPageFileManager.Header();
  if (!FMapsError.empty()) RaiseText(FMapsError);
  // Extents touched, rather than one flag per extent: a release costs what it frees.
  std::vector<int32_t> Touched;
  TIntegerArray PFSDirty(H.PFSPageCount, 1, 10);
  TIntegerArray GAMDirty(H.GAMPageCount, 1, 10);

  const int32_t Top0 = HighestUsedPage();
  int32_t Top = Top0;
  Pages.Sort(false);
  for (const int32_t N : Pages.Items()) {
    // A damaged page list must neither free a map page nor move the cut below page 1.
    if (N < H.FirstExtentPageNo || IsMapPage(N)) continue;
    FPageFileManager.Pager().NoteFreed(N);
    // This needs the numbers from high to low. With 10 as the highest used page, freeing 10, 9 and
    // 7 moves Top to 9 and then to 8, and 7 leaves it there because page 8 was not freed.
    if (N >= Top) Top = N - 1;
    if (N >= H.PageCount) continue;
    const int64_t Index = static_cast<int64_t>(N) - H.FirstExtentPageNo;
    const int64_t E = Index / FExtentPageCount;
    if (E >= FExtentCount) continue;
    SetBit(FPFSMap, Index, true);
    Touched.push_back(static_cast<int32_t>(E));
    PFSDirty[static_cast<int32_t>(E / FExtentsPerPFSPage)] = 1;
  }

  std::sort(Touched.begin(), Touched.end());
  // Each extent is examined once, after all its pages have been marked, so the test for a wholly
  // free extent sees the final bits.
  Touched.erase(std::unique(Touched.begin(), Touched.end()), Touched.end());
  for (const int32_t E : Touched) {
    const int64_t First = static_cast<int64_t>(E) * FExtentPageCount;
    bool AllFree = true;
    for (int64_t P = First; P < First + FExtentPageCount && AllFree; ++P) AllFree = GetBit(FPFSMap, P);
    if (!AllFree) continue;
    if (GetBit(FSGAMMap, E)) --FMixedExtentCount;
    if (!GetBit(FGAMMap, E)) ++FFreeExtentCount;
    SetBit(FGAMMap, E, true);
    SetBit(FSGAMMap, E, false);
    GAMDirty[E / FExtentsPerGAMPage] = 1;
  }

  // The maps are saved before the cut, and the cut stops above the highest page still in use, so
  // it cannot remove a map page that was just written.
  SaveGAM(GAMDirty);
  SavePFS(PFSDirty);

  // The argument is a length in bytes that keeps page Top itself: with Top 99 and pages of 4096
  // bytes it is 409600.
  if (Top < Top0) FPageFileManager.CutBack((static_cast<int64_t>(Top) + 1) * H.PageSize);
}

// Rebuilds the three maps for the first ExtentCount extents. InUse is indexed from
// FirstExtentPageNo; pages past its end count as free, and map pages are marked used whether InUse
// names them or not.
void TFreeSpaceManager::ResetMaps(int32_t ExtentCount, const std::vector<bool>& InUse) {
  TContainerHeader& H = FPageFileManager.Header();
  if (!FMapsError.empty()) RaiseText(FMapsError);
  // The count can only shrink. The page lists below are therefore only shortened, and the numbers
  // they already hold stay valid.
  ExtentCount = std::clamp(ExtentCount, 0, FExtentCount);
  // Rounds up, so 4081 extents at 4080 for each PFS page need 2 pages.
  const int32_t PFSCount = (ExtentCount + FExtentsPerPFSPage - 1) / FExtentsPerPFSPage;
  const int32_t GAMCount = (ExtentCount + FExtentsPerGAMPage - 1) / FExtentsPerGAMPage;
  const int64_t Pages = static_cast<int64_t>(ExtentCount) * FExtentPageCount;

  // Bits beyond the last extent read free, as a growth expects of them.
  FPFSMap.assign(static_cast<size_t>(PFSCount) * static_cast<size_t>(FPFSPageBytes), 0xFF);
  FGAMMap.assign(static_cast<size_t>(GAMCount) * static_cast<size_t>(FGAMPageBytes), 0xFF);
  FSGAMMap.assign(FGAMMap.size(), 0);
  PFSPageMap.SetSize(PFSCount);
  GAMPageMap.SetSize(GAMCount);
  // The new counts must be in the header before the loop, because IsMapPage reads them to tell
  // which map pages remain.
  H.PFSPageCount = PFSCount;
  H.GAMPageCount = GAMCount;
  FExtentCount = ExtentCount;
  FFreeExtentCount = 0;
  FMixedExtentCount = 0;
  for (int32_t E = 0; E < ExtentCount; ++E) {
    int32_t Used = 0;
    for (int64_t I = static_cast<int64_t>(E) * FExtentPageCount; I < static_cast<int64_t>(E + 1) * FExtentPageCount;
         ++I) {
      const bool Taken = (I < static_cast<int64_t>(InUse.size()) && InUse[static_cast<size_t>(I)]) ||
                         IsMapPage(static_cast<int32_t>(I + H.FirstExtentPageNo));
      SetBit(FPFSMap, I, !Taken);
      Used += Taken ? 1 : 0;
    }
    SetBit(FGAMMap, E, Used == 0);
    SetBit(FSGAMMap, E, Used > 0 && Used < FExtentPageCount);
    FFreeExtentCount += Used == 0 ? 1 : 0;
    FMixedExtentCount += Used > 0 && Used < FExtentPageCount ? 1 : 0;
  }
  // The file's page count now ends exactly at the last extent, so a partial tail is dropped: 3
  // extents of 8 pages from page 1 on give 25.
  H.PageCount = static_cast<int32_t>(H.FirstExtentPageNo + Pages);
  TIntegerArray AllGAM(GAMCount, 1, 10);
  TIntegerArray AllPFS(PFSCount, 1, 10);
  // The maps were rebuilt from nothing, so each map page is flagged for writing, even one whose
  // bits came out the same.
  for (int32_t M = 0; M < GAMCount; ++M) AllGAM[M] = 1;
  for (int32_t K = 0; K < PFSCount; ++K) AllPFS[K] = 1;
  SaveGAM(AllGAM);
  SavePFS(AllPFS);
}

}  // namespace sfs
