#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Which pages of a container are in use. Three bit maps, held whole in
// memory and mirrored in map pages:
//   PFS  one bit per page index (page number - FirstExtentPageNo): 1 free
//   GAM  one bit per extent: 1 wholly free, handed to nobody
//   SGAM one bit per extent: 1 shared (partly used, free pages go to anyone)
// Bit i is bit (i mod 8) of byte i div 8. PFS page k is the first page of
// extent k * ExtentsPerPFSPage; GAM page m the second page of extent
// m * ExtentsPerGAMPage, its SGAM page the third. Map pages are written with
// PageType 4 / 2 / 3, no encryption, checksum type 0, NextPageNo -1 and
// exactly FPFSPageBytes / FGAMPageBytes data bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "sfs/engine/IntegerArray.h"

namespace sfs {

class TPageFileManager;

inline constexpr const char* kFsmPFSCountError = "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!";
inline constexpr const char* kFsmGAMCountError = "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!";
inline constexpr const char* kFsmGeometryError =
    "TFreeSpaceManager.Create - extent page count is too large for one map page.";
inline constexpr const char* kFsmLoadPFSWhere = "TFreeSpaceManager.LoadPFS";
inline constexpr const char* kFsmLoadGAMWhere = "TFreeSpaceManager.LoadGAM";
inline constexpr const char* kFsmSavePFSWhere = "TFreeSpaceManager.SavePFS";
inline constexpr const char* kFsmSaveGAMWhere = "TFreeSpaceManager.SaveGAM";
inline constexpr const char* kFsmGetPagesWhere = "TFreeSpaceManager.GetPages";
inline constexpr const char* kFsmLoadPageProblem = "can not load page, pageNo = ";
inline constexpr const char* kFsmLoadSGAMPageProblem = "can not load SGAM page, pageNo = ";
inline constexpr const char* kFsmSavePageProblem = "can not save page, pageNo = ";
inline constexpr const char* kFsmSaveSGAMPageProblem = "can not save SGAM page, pageNo = ";
inline constexpr const char* kFsmSavePFSCountError =
    "TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!";
inline constexpr const char* kFsmSaveGAMCountError =
    "TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!";
inline constexpr const char* kFsmNoExtentsAdded =
    "TFreeSpaceManager.GetPages - AddExtents does not append any extents.";
inline constexpr const char* kFsmTooFewPagesAdded =
    "TFreeSpaceManager.GetPages - AddExtents appends too small pages.";
inline constexpr const char* kFsmGeometryGrowError =
    "TFreeSpaceManager.GetPages - a GAM page falls outside a PFS page's extent.";

// Sizes and places of the space maps, from the container header alone: the
// free-space manager, the checker and the compactor all read the maps by it.
// An extent wider than one map page can describe leaves ExtentsPerPFSPage
// (and so the GAM sizes) at 0: Valid() is false then.
struct TSpaceMapGeometry {
  int32_t ExtentPageCount = 0;    // PPE
  int32_t FirstExtentPageNo = 0;
  int32_t PFSPageBytes = 0;       // data bytes of a PFS page
  int32_t ExtentsPerPFSPage = 0;
  int32_t GAMPageBytes = 0;       // data bytes of a GAM page and of its SGAM page
  int32_t ExtentsPerGAMPage = 0;
  int32_t ExtentCount = 0;        // whole extents below PageCount

  bool Valid() const { return ExtentPageCount >= 1 && ExtentsPerPFSPage >= 1 && ExtentsPerGAMPage >= 1; }
  int64_t PagesPerPFSPage() const { return static_cast<int64_t>(ExtentsPerPFSPage) * ExtentPageCount; }
  int64_t PagesPerGAMPage() const { return static_cast<int64_t>(ExtentsPerGAMPage) * ExtentPageCount; }
  // PFS page K is the first page of extent K * ExtentsPerPFSPage; GAM page M
  // the second page of extent M * ExtentsPerGAMPage, its SGAM page the next.
  int64_t PFSPageNo(int64_t K) const { return FirstExtentPageNo + K * PagesPerPFSPage(); }
  int64_t GAMPageNo(int64_t M) const { return FirstExtentPageNo + 1 + M * PagesPerGAMPage(); }
};

TSpaceMapGeometry SpaceMapGeometry(int32_t PageDataSize, int32_t ExtentPageCount, int32_t FirstExtentPageNo,
                                   int32_t PageCount);

class TFreeSpaceManager {
 public:
  // Derives the map sizes from the header of PageFileManager (not owned, must
  // outlive this object) and loads the maps. Raises kFsmPFSCountError /
  // kFsmGAMCountError when the header counts cannot cover the extents,
  // kFsmGeometryError when an extent is wider than a map page can describe,
  // and the LoadPFS / LoadGAM texts when a map page lies outside the file or
  // cannot be read. In a read-only container such a map page does not raise:
  // the maps stay empty, MapsError keeps the text, and GetPages and FreePages
  // raise it.
  explicit TFreeSpaceManager(TPageFileManager& PageFileManager);
  ~TFreeSpaceManager();
  TFreeSpaceManager(const TFreeSpaceManager&) = delete;
  TFreeSpaceManager& operator=(const TFreeSpaceManager&) = delete;

  // Fills Pages with Count page numbers, now marked in use, and writes the
  // map pages that changed. The extent holding StartPageNo is searched first;
  // then shared and free extents (only free ones when WholeExtents, and those
  // are not shared afterwards); then the container grows by whole extents.
  // Returns false when the container cannot grow (AddPages failed, or the
  // page numbers would pass INT32_MAX): no map page is written and the header
  // counts are as before, while pages taken from existing extents stay marked
  // in memory. Raises kFsmNoExtentsAdded, kFsmTooFewPagesAdded,
  // kFsmGeometryGrowError and the SavePFS / SaveGAM texts. When PageCount ends
  // inside an extent (a growth cut short), the pages of that extent below
  // PageCount keep their map bits and the growth rounds PageCount up to the
  // extent's end.
  bool GetPages(int32_t Count, int32_t StartPageNo, TIntegerArray& Pages, bool WholeExtents);
  // Marks the listed pages free, updates GAM/SGAM of extents that became
  // wholly free, writes the changed map pages, and cuts the host file after
  // the highest page still in use when that went down. PageCount stays.
  // Pages is sorted descending. Numbers outside 1 .. PageCount - 1 and the
  // map pages themselves are ignored. Raises the SavePFS / SaveGAM texts.
  void FreePages(TIntegerArray& Pages);

  // Lays the maps out anew for a container of ExtentCount extents (not more
  // than it has), with the pages whose index (page number - FirstExtentPageNo)
  // is set in InUse in use, every other page free; the map pages themselves
  // are always in use. Extents beyond go, with the map pages only they needed:
  // PFSPageCount, GAMPageCount and PageCount follow (the caller saves the
  // header). A partly used extent becomes shared. Writes every map page kept.
  // Raises the SavePFS / SaveGAM texts.
  void ResetMaps(int32_t ExtentCount, const std::vector<bool>& InUse);
  // True for the page number of a PFS, GAM or SGAM page.
  bool IsMapPage(int32_t PageNo) const;

  // Read the map pages into memory (PFSPageMap / GAMPageMap list their page
  // numbers). Raise "... - can not load page, pageNo = N" (LoadGAM: also
  // "can not load SGAM page") for a page outside PageCount or the host file,
  // or one ReadPage rejects.
  void LoadPFS();
  void LoadGAM();
  // Write every map page whose flag in Pages is 1 (one flag per PFS page /
  // GAM-SGAM pair). Raise the ItemCount texts on a list of the wrong length
  // and "... - can not save page, pageNo = N" when WritePage fails.
  void SavePFS(const TIntegerArray& Pages);
  void SaveGAM(const TIntegerArray& Pages);

  // Bit I of Map. Outside the map GetBit is false and SetBit does nothing.
  static void SetBit(std::vector<uint8_t>& Map, int64_t I, bool Value);
  static bool GetBit(const std::vector<uint8_t>& Map, int64_t I);

  // Page numbers of the PFS pages and of the GAM pages, in order.
  TIntegerArray PFSPageMap{0, 10, 10};
  TIntegerArray GAMPageMap{0, 10, 10};

  const std::vector<uint8_t>& PFSMap() const { return FPFSMap; }
  const std::vector<uint8_t>& GAMMap() const { return FGAMMap; }
  const std::vector<uint8_t>& SGAMMap() const { return FSGAMMap; }
  int32_t PFSPageBytes() const { return FPFSPageBytes; }
  int32_t GAMPageBytes() const { return FGAMPageBytes; }
  int32_t ExtentsPerPFSPage() const { return FExtentsPerPFSPage; }
  int32_t ExtentsPerGAMPage() const { return FExtentsPerGAMPage; }
  int32_t FreeExtentCount() const { return FFreeExtentCount; }
  int32_t MixedExtentCount() const { return FMixedExtentCount; }
  int32_t ExtentCount() const { return FExtentCount; }
  // Why the maps could not be loaded in a read-only container; empty when they were.
  const std::string& MapsError() const { return FMapsError; }

 private:
  struct TRequest;
  void TakeFromExtent(int32_t E, TRequest& R);
  void ScanExtents(int32_t& E, TRequest& R);
  int32_t AddExtents(int32_t Need, TRequest& R);
  void UndoAddExtents(TRequest& R);
  bool PageIsFree(int64_t Index) const;
  bool MapPageIsStored(int64_t PageNo, int32_t DataSize);
  int32_t HighestUsedPage() const;
  void WriteMapPage(uint8_t* Data, int32_t PageNo, uint8_t PageType, int32_t DataSize, const char* Where,
                    const char* Problem);

  TPageFileManager& FPageFileManager;
  std::string FMapsError;
  std::vector<uint8_t> FPFSMap;
  std::vector<uint8_t> FGAMMap;
  std::vector<uint8_t> FSGAMMap;
  TSpaceMapGeometry FGeometry;  // as derived at creation; FExtentCount follows growth
  int32_t FPageDataSize = 0;
  int32_t FGAMPageBytes = 0;
  int32_t FExtentsPerGAMPage = 0;
  int32_t FExtentsPerPFSPage = 0;
  int32_t FPFSPageBytes = 0;
  int32_t FExtentPageCount = 0;
  int32_t FFreeExtentCount = 0;
  int32_t FMixedExtentCount = 0;
  int32_t FExtentCount = 0;
};

}  // namespace sfs
