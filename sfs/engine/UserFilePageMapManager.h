#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// The data pages of every user file, in file order. A file's directory
// record names its first map page (FirstMapPageNo, -1 for a file without
// pages); map pages form a chain through NextPageNo (-1 ends it).
//
// Map page: PageType 5, no encryption (also in a protected container),
// checksum type 0, written and read with PageDataSize data bytes; the data
// holds FEntriesPerMapPage = PageDataSize div 4 little-endian int32 data page
// numbers, map page j those of data pages j * FEntriesPerMapPage onward.
// Entries after the file's last data page are written as zero. Data page i
// holds file bytes i * PageDataSize .. (i + 1) * PageDataSize - 1.

#include <cstdint>
#include <memory>
#include <span>

#include "sfs/engine/DirRecord.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/ResultCode.h"
#include "sfs/engine/SortedPtrArray.h"

namespace sfs {

class TPageFileManager;
class TFreeSpaceManager;

inline constexpr const char* kUfpmInvalidFirstMapPage =
    "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo";
inline constexpr const char* kUfpmMapPageReadError = "TUserFilePageMapManager.GetMaps - Error on reading map page.";
inline constexpr const char* kUfpmInvalidChain = "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.";
inline constexpr const char* kUfpmNoMapList = "TUserFilePageMapManager.GetMaps - Cannot find UFPM page map";
inline constexpr const char* kUfpmNoDataList = "TUserFilePageMapManager.GetMaps - Cannot find user file page map";
inline constexpr const char* kUfpmFirstMismatch =
    "TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo";
inline constexpr const char* kUfpmAppendCount = "TUserFilePageMapManager.AppendPages - PageCount <= 0.";
inline constexpr const char* kUfpmNoFileMap = "TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.";

// A cache holding more files than this is emptied by the next GetMaps.
inline constexpr int32_t kUfpmCacheLimit = 100;
// Page lists of files, by the file's first map page.
using TListCache = TSortedPtrArray<TIntegerArray>;

class TUserFilePageMapManager {
 public:
  // Neither manager is owned; both must outlive this object.
  TUserFilePageMapManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager);
  // Frees every cached list.
  ~TUserFilePageMapManager();
  TUserFilePageMapManager(const TUserFilePageMapManager&) = delete;
  TUserFilePageMapManager& operator=(const TUserFilePageMapManager&) = delete;

  // Data pages for Size bytes: Size div PageDataSize, plus 1 for a remainder;
  // 0 for Size <= 0, INT32_MAX for sizes no container can hold.
  int32_t PagesFor(int64_t Size) const;

  // The cached map-page and data-page lists of the file, loaded from its map
  // chain when not cached. The lists belong to the cache: callers may change
  // them in place; they stay valid until the next call into this manager.
  // Raises kUfpmInvalidFirstMapPage for FirstMapPageNo -1; kUfpmInvalidChain
  // when the chain ends early, leaves 1 .. PageCount - 1, returns to a page
  // it passed, lists a data page outside 1 .. PageCount - 1, or Size needs
  // more pages than the container has; kUfpmMapPageReadError when a map page
  // lies beyond the host file or ReadPage rejects it; and the cache texts.
  void GetMaps(const TDirRecord& FileRec, TIntegerArray*& UFPMMap, TIntegerArray*& DataPages);

  // Adds PageCount data pages at the end of the file (and map pages as
  // needed); a file without pages gets its first map page in
  // FileRec.FirstMapPageNo. Writes the changed map pages and, when
  // WriteEmptyPages, zero-filled data pages. FileRec.Size is not changed.
  // False with LastError -17 when pages cannot be allocated (the file is
  // left as it was, map pages taken for it returned); false with the page
  // file manager's code when a page cannot be written.
  // Raises kUfpmAppendCount for PageCount <= 0, and what GetMaps raises.
  bool AppendPages(TDirRecord& FileRec, int32_t PageCount, bool WriteEmptyPages);

  // Frees the last PageCount data pages (at most all of them) and the map
  // pages no longer needed, then rewrites the new last map page; a file left
  // without pages gets FirstMapPageNo -1 and leaves the caches. False, with
  // the page file manager's code in LastError, when the map page cannot be
  // written. Raises kUfpmNoFileMap for a file without pages.
  bool DeletePagesFromEOF(TDirRecord& FileRec, int32_t PageCount);

  // Writes map pages UFPMMap[First] .. UFPMMap[First + Count - 1]: the next
  // map page (or -1 after the last) and their share of DataPages, zero
  // after the file's last entry. False, with the page file manager's code in
  // LastError, at the first page that cannot be written.
  bool WriteMaps(int32_t First, int32_t Count, const TIntegerArray& DataPages, const TIntegerArray& UFPMMap);

  // Grows (AppendPages) or cuts (DeletePagesFromEOF) the file's pages to
  // cover NewSize bytes, comparing with the recorded FileRec.Size; the page
  // counts come from the data list. Results as AppendPages / DeletePagesFromEOF.
  bool SetSize(TDirRecord& FileRec, bool WriteEmptyPages, int64_t NewSize);

  // Pages := the data pages holding bytes Position .. Position + Count: the
  // page holding byte Position + Count is included when the file has it.
  // With Grow, a file without pages or one shorter than Position + Count is
  // first grown by SetSize (false passes on). A file without pages gives an
  // empty list and true.
  bool GetPageList(TDirRecord& FileRec, bool Grow, TIntegerArray& Pages, int64_t Count, int64_t Position);

  // GetPageList with Grow for a write of Count bytes at Position, except that
  // appended pages the write fills from their first byte are not written
  // empty first: the caller writes each of them whole, zero past its bytes,
  // which leaves the same bytes with half the page writes. FirstFresh: the
  // index in Pages of the first such page (they run to the end of Pages);
  // Pages.ItemCount() when there are none. Results as GetPageList.
  // GrowEnds: the ends of a sequence of writes that this one stands for, in
  // ascending order: the file grows to each of them in turn, as each of those
  // writes would grow it, before it grows to Position + Count. Ends outside
  // Position + 1 .. Position + Count are ignored. The pages then lie where
  // those writes would have put them, while the bytes go out in one pass.
  bool GetPagesForWrite(TDirRecord& FileRec, TIntegerArray& Pages, int64_t Count, int64_t Position,
                        int32_t& FirstFresh, std::span<const int64_t> GrowEnds = {});

  // -17 after a failed allocation, a page transfer code after a failed
  // write; not reset by success.
  int32_t LastError() const { return FLastError; }
  int32_t EntriesPerMapPage() const { return FEntriesPerMapPage; }
  // Files whose lists are cached now.
  int32_t CachedFileCount() const { return FMapCache.ItemCount(); }

 private:
  int64_t PagesFor64(int64_t Size) const;
  int64_t MapPagesFor(int64_t DataPageCount) const;
  void LoadMaps(const TDirRecord& FileRec, TIntegerArray& UFPMMap, TIntegerArray& DataPages);
  void CacheLists(int32_t Key, std::unique_ptr<TIntegerArray> UFPMMap, std::unique_ptr<TIntegerArray> DataPages);
  void ForgetLists(int32_t Key);
  bool WriteEmptyDataPages(const TIntegerArray& Pages);

  TPageFileManager& FPageFileManager;
  int32_t FLastError = 0;
  TFreeSpaceManager& FFreeSpaceManager;
  TListCache FMapCache{0, 10, 25};
  TListCache FDataCache{0, 10, 25};
  int32_t FEntriesPerMapPage = 0;
  TIntegerArray FScratch{0, 10, 100};
};

}  // namespace sfs
