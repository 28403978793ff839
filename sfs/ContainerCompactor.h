#pragma once
#ifndef SFS_INTERNAL
#error "internal header: include sfs/SingleFileSystem.h instead"
#endif
// Moves the pages in use of a container down into its free pages, so that
// the free ones end up at the end and can be cut off. Encryption does not
// depend on a page's number, and compressed files name offsets in the file,
// not pages: a page moves as its stored bytes, and only what names pages is
// rewritten (page-map entries and links, the directory chain's links, the
// records' first map page, the header's first directory page). The space
// maps are then laid out anew for the extents still needed.
//
// Run inside a transaction: it writes through the pager and cuts the page
// store back, which the pager does to the host files only after the commit.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sfs {

class TPageFileManager;
class TFreeSpaceManager;
class TDIRManager;
struct TCompactResult;

inline constexpr const char* kCompactWhere = "TSingleFileSystem.Compact";

class TContainerCompactor {
 public:
  // The managers of an open container; not owned.
  TContainerCompactor(TPageFileManager& Pfm, TFreeSpaceManager& Fsm, TDIRManager& Dir);

  // Bytes of the page store that compacting would cut off, from the space
  // maps alone (pages marked in use that nothing owns would stay where they
  // are and may leave less). 0 when the maps are not loaded.
  int64_t Reclaimable();
  // Compacts. Checks first that every page the directory and the page maps
  // name lies inside the store, is marked in use and is named once; raises
  // "TSingleFileSystem.Compact - ..." otherwise, before anything is written.
  // Pages in use that nothing owns stay where they are. Page transfer
  // failures raise too; the caller's transaction then rolls back.
  TCompactResult Run();

 private:
  struct TPlan {
    std::vector<std::pair<int32_t, int32_t>> Moves;  // page numbers: from, to
    std::vector<bool> InUse;                          // by page index, after the moves
    int32_t ExtentCount = 0;                          // extents still needed
    int64_t NewSize = 0;                              // logical bytes of the page store after
  };
  // Used: pages in use (map pages excluded) by page index; Fixed: those that must stay.
  TPlan MakePlan(std::vector<bool> Used, const std::vector<bool>& Fixed) const;
  // Pages in use by index below Limit() from the PFS map; false when a page
  // at or past Limit() is marked in use.
  bool UsedPages(std::vector<bool>& Used) const;
  // Page indexes that are whole extents and stored in the host.
  int64_t Limit() const;
  int32_t Dest(int32_t PageNo) const;
  bool Moved(int32_t PageNo) const { return FMoves.count(PageNo) != 0; }
  [[noreturn]] void Damaged(const std::string& Problem, int64_t PageNo) const;

  TPageFileManager& FPfm;
  TFreeSpaceManager& FFsm;
  TDIRManager& FDir;
  std::unordered_map<int32_t, int32_t> FMoves;
};

}  // namespace sfs
