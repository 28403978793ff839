/*
 * Gathers the facts about an open container from three sources: the header fields are copied as
 * they stand, the part files are asked for their sizes, and the free-space manager supplies the
 * extent counts and the page map. Page totals are counted bit by bit and then corrected for pages
 * outside the map.
 */
#include "sfs/Inspect.h"

#include <algorithm>

#include "sfs/SingleFileSystem.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

TContainerInfo InspectContainer(TSingleFileSystem& System) {
  TContainerInfo Info;
  TPageFileManager& Pfm = System.PageFileManager();
  const TContainerHeader& H = Pfm.Header();
  Info.Version = H.Version;
  Info.PageSize = H.PageSize;
  Info.ExtentPageCount = H.ExtentPageCount;
  Info.FirstExtentPageNo = H.FirstExtentPageNo;
  Info.GAMPageCount = H.GAMPageCount;
  Info.PFSPageCount = H.PFSPageCount;
  Info.DIRPageCount = H.DIRPageCount;
  Info.FirstDIRPageNo = H.FirstDIRPageNo;
  Info.DIRItemCount = H.DIRItemCount;
  Info.PageCount = H.PageCount;
  Info.Encrypted = H.Encrypted != 0;
  Info.DefaultCompression = H.DefaultCompression;

  TSFSHugeFile& Host = Pfm.HostFile();
  Info.MaxPartSize = Host.MaxPartSize();
  Info.Prefix = Host.Prefix();
  Info.LogicalSize = Pfm.FileSize();
  for (size_t I = 0; I < Host.PartCount(); ++I) {
    TSFSAbstractFile& Part = Host.Part(I);
    Info.Parts.push_back({Part.FileName(), Part.GetSize()});
  }

  TFreeSpaceManager& Fsm = System.FreeSpaceManager();
  Info.ExtentCount = Fsm.ExtentCount();
  Info.FreeExtentCount = Fsm.FreeExtentCount();
  Info.MixedExtentCount = Fsm.MixedExtentCount();
  const int64_t Pages = static_cast<int64_t>(H.PageCount) - H.FirstExtentPageNo;
  // One map byte covers eight pages. With PageCount 100 and FirstExtentPageNo 1 there are 99
  // pages; a 12-byte map covers 96 of them, and the other 3 are added to the free ones below.
  const int64_t Covered = std::min<int64_t>(Pages, static_cast<int64_t>(Fsm.PFSMap().size()) * 8);
  for (int64_t Index = 0; Index < Covered; ++Index) {
    // A set bit means a free page.
    if (TFreeSpaceManager::GetBit(Fsm.PFSMap(), Index))
      ++Info.FreePages;
    else
      ++Info.UsedPages;
  }
  // Pages the maps do not cover read as free.
  Info.FreePages += std::max<int64_t>(Pages - Covered, 0);
  // Pages in front of the first extent (none in the containers we make) are in use.
  Info.UsedPages += std::max(H.FirstExtentPageNo - 1, 0);
  Info.ReclaimableBytes = System.ReclaimableBytes();
  return Info;
}

}  // namespace sfs
