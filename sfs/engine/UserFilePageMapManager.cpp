/*
 * Maps each user file to its data pages through a chain of map pages, whose entries are 4-byte
 * data page numbers. Both lists of a file are cached under its first map page number; GetMaps
 * loads them on a miss, and growing or cutting changes the cached lists first and then rewrites
 * the map pages affected. Pages come from and return to the free-space manager. The record's
 * FirstMapPageNo is updated here, but a new Size is left to the caller, so cached lists can be
 * ahead of it. FScratch is shared by the methods that allocate and free.
 */
#include "sfs/engine/UserFilePageMapManager.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <unordered_set>

#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

namespace {

// Lists of one file: start 10, max 25.
std::unique_ptr<TIntegerArray> NewFileList() { return std::make_unique<TIntegerArray>(0, 10, 25); }

// Empties a cache that holds more than kUfpmCacheLimit files, but keeps the
// list of the file in hand: while that file grows, its cached lists are ahead
// of the Size in its record, and reloading them would drop the new pages.
void TrimCache(TListCache& Cache, int32_t Key) {
  if (Cache.ItemCount() <= kUfpmCacheLimit) return;
  std::unique_ptr<TIntegerArray> Kept;
  if (const int32_t I = Cache.IndexOf(Key); I >= 0) Kept = Cache.TakeAt(I);
  // This frees the lists of all other files, so pointers GetMaps gave out for them end here.
  Cache.SetSize(0);
  if (Kept) Cache.Add(Key, std::move(Kept));
}

void RemoveCached(TListCache& Cache, int32_t Key) {
  if (const int32_t I = Cache.IndexOf(Key); I >= 0) Cache.DeleteAt(I);
}

void AppendAll(TIntegerArray& To, const TIntegerArray& From) {
  for (const int32_t V : From.Items()) To.Add(V);
}

}  // namespace

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& PageFileManager,
                                                 TFreeSpaceManager& FreeSpaceManager)
    : FPageFileManager(PageFileManager), FFreeSpaceManager(FreeSpaceManager) {
  // The lower bound of 4 gives at least one entry per map page, so the divisions by this count
  // cannot fail.
  FEntriesPerMapPage = std::max(FPageFileManager.PageDataSize(), 4) / 4;
}

TUserFilePageMapManager::~TUserFilePageMapManager() = default;

int64_t TUserFilePageMapManager::PagesFor64(int64_t Size) const {
  if (Size <= 0) return 0;
  const int64_t D = FPageFileManager.PageDataSize();
  // Rounds up without adding to Size first, which could overflow near the top of the range. With
  // 1000 data bytes per page, 2000 bytes take 2 pages and 2001 take 3.
  return Size / D + (Size % D > 0 ? 1 : 0);
}

int32_t TUserFilePageMapManager::PagesFor(int64_t Size) const {
  // A count too large for 32 bits is capped rather than wrapped.
  return static_cast<int32_t>(std::min<int64_t>(PagesFor64(Size), INT32_MAX));
}

int64_t TUserFilePageMapManager::MapPagesFor(int64_t DataPageCount) const {
  return DataPageCount / FEntriesPerMapPage + (DataPageCount % FEntriesPerMapPage > 0 ? 1 : 0);
}

void TUserFilePageMapManager::CacheLists(int32_t Key, std::unique_ptr<TIntegerArray> UFPMMap,
                                         std::unique_ptr<TIntegerArray> DataPages) {
  // A stale pair under the same key (a page reused as another file's first
  // map page) must not stay beside the new one.
  RemoveCached(FMapCache, Key);
  RemoveCached(FDataCache, Key);
  FMapCache.Add(Key, std::move(UFPMMap));
  FDataCache.Add(Key, std::move(DataPages));
}

void TUserFilePageMapManager::ForgetLists(int32_t Key) {
  RemoveCached(FMapCache, Key);
  RemoveCached(FDataCache, Key);
}

// Reads the chain into two lists that must come in empty. The number of entries to read follows
// from the record's Size alone, so this must not run for a file whose Size lags behind its pages.
void TUserFilePageMapManager::LoadMaps(const TDirRecord& FileRec, TIntegerArray& UFPMMap, TIntegerArray& DataPages) {
  const TContainerHeader& H = FPageFileManager.Header();
  const int64_t N = PagesFor64(FileRec.Size);
  // A file cannot have more data pages than the container has pages; this
  // also keeps a damaged Size from asking for a huge walk.
  if (N >= H.PageCount) RaiseText(kUfpmInvalidChain);
  const int64_t M = MapPagesFor(N);
  int32_t P = FileRec.FirstMapPageNo;
  if (M == 0) {
    // An empty file that still has a map page gets it listed unread; GetMaps requires the first
    // entry to be the key, and a later append writes to this page.
    UFPMMap.Add(P);
    return;
  }
  const int64_t HostSize = FPageFileManager.FileSize();
  // Room for the whole list at once, as far as the host file can hold it: a
  // forged Size then costs no more than the file's own page count.
  const int64_t HostPages = HostSize / std::max(H.PageSize, 1) + 1;
  DataPages.Reserve(static_cast<int32_t>(std::min(N, HostPages)));
  UFPMMap.Reserve(static_cast<int32_t>(std::min(M, HostPages)));
  TPageRecord Page;
  FPageFileManager.InitPage(Page);
  std::unordered_set<int32_t> Seen;
  // The walk is bounded by M, and a page seen before ends it: a cycle cannot hang it.
  for (int64_t J = 0; J < M; ++J) {
    if (P < 1 || P >= H.PageCount || !Seen.insert(P).second) RaiseText(kUfpmInvalidChain);
    // A page number the header allows can still lie past the end of the host file; that is
    // reported as a read error, not as a bad chain.
    if (FPageFileManager.PageOffset(P) + H.PageSize > HostSize) RaiseText(kUfpmMapPageReadError);
    if (!FPageFileManager.ReadPage(Page, P, -1)) RaiseText(kUfpmMapPageReadError);
    UFPMMap.Add(P);
    // The last map page is usually part full: with 1000 entries per page and 2500 data pages, the
    // three rounds take 1000, 1000 and 500.
    const int64_t Take = std::min<int64_t>(FEntriesPerMapPage, N - DataPages.ItemCount());
    for (int64_t I = 0; I < Take; ++I) {
      const auto V = static_cast<int32_t>(GetLE32(Page.pData + 4 * I));
      if (V < 1 || V >= H.PageCount) RaiseText(kUfpmInvalidChain);
      DataPages.Add(V);
    }
    P = Page.NextPageNo;
    if (DataPages.ItemCount() < N && P == -1) RaiseText(kUfpmInvalidChain);
  }
}

// The returned lists belong to the caches and hold until the file is forgotten or a later call for
// another file trims them. A cached pair is returned without comparing it with the record's Size.
void TUserFilePageMapManager::GetMaps(const TDirRecord& FileRec, TIntegerArray*& UFPMMap, TIntegerArray*& DataPages) {
  const int32_t Key = FileRec.FirstMapPageNo;
  if (Key == -1) RaiseText(kUfpmInvalidFirstMapPage);
  TrimCache(FMapCache, Key);
  TrimCache(FDataCache, Key);

  if (FMapCache.Find(Key) == nullptr) {
    auto NewMap = NewFileList();
    auto NewData = NewFileList();
    LoadMaps(FileRec, *NewMap, *NewData);  // a raise frees both lists
    CacheLists(Key, std::move(NewMap), std::move(NewData));
  }
  UFPMMap = FMapCache.Find(Key);
  DataPages = FDataCache.Find(Key);
  if (UFPMMap == nullptr) RaiseText(kUfpmNoMapList);
  if (DataPages == nullptr) RaiseText(kUfpmNoDataList);
  if (UFPMMap->ItemCount() == 0 || (*UFPMMap)[0] != Key) RaiseText(kUfpmFirstMismatch);
}

// Rewrites Count map pages from index First on, taking entries and links from the lists, so both
// lists must already have their final contents. It stops at the first failed write; pages written
// before that stay written.
bool TUserFilePageMapManager::WriteMaps(int32_t First, int32_t Count, const TIntegerArray& DataPages,
                                        const TIntegerArray& UFPMMap) {
  TPageRecord Page;
  Page.PageType = kPageTypePageMap;
  FPageFileManager.InitPage(Page);
  const int64_t Capacity = static_cast<int64_t>(FEntriesPerMapPage) * 4;
  bool Result = true;
  for (int32_t I = std::max(First, 0); I < First + Count && I < UFPMMap.ItemCount(); ++I) {
    Page.NextPageNo = I + 1 < UFPMMap.ItemCount() ? UFPMMap[I + 1] : -1;
    // One buffer serves all the pages, so a short page would otherwise keep entries of the page
    // before it.
    std::memset(Page.pData, 0, static_cast<size_t>(FPageFileManager.PageDataSize()));
    const int64_t From = static_cast<int64_t>(I) * FEntriesPerMapPage;
    const int64_t Entries = std::clamp<int64_t>(DataPages.ItemCount() - From, 0, FEntriesPerMapPage);
    for (int64_t J = 0; J < Entries && 4 * J < Capacity; ++J)
      PutLE32(Page.pData + 4 * J, static_cast<uint32_t>(DataPages[static_cast<int32_t>(From + J)]));
    if (!FPageFileManager.WritePage(Page, UFPMMap[I], -1)) {
      FLastError = FPageFileManager.LastError();
      Result = false;
      break;
    }
  }
  TPageFileManager::FreePage(Page);
  return Result;
}

// Writes the same zeroed buffer to each page in turn and stops at the first failure.
bool TUserFilePageMapManager::WriteEmptyDataPages(const TIntegerArray& Pages) {
  TPageRecord Page;
  Page.PageType = kPageTypeUserData;
  FPageFileManager.InitPage(Page);  // zero data, NextPageNo -1, no encryption
  bool Result = true;
  for (const int32_t P : Pages.Items()) {
    if (!FPageFileManager.WritePage(Page, P, -1)) {
      FLastError = FPageFileManager.LastError();
      Result = false;
      break;
    }
  }
  TPageFileManager::FreePage(Page);
  return Result;
}

// Takes the map pages first, then the data pages, and writes to disk only once both are granted,
// so a full container can still be undone in memory. The record's Size is not changed.
bool TUserFilePageMapManager::AppendPages(TDirRecord& FileRec, int32_t PageCount, bool WriteEmptyPages) {
  if (PageCount <= 0) RaiseText(kUfpmAppendCount);
  TIntegerArray* Map = nullptr;
  TIntegerArray* Data = nullptr;
  int32_t First = 0;
  int32_t Count = 0;
  int32_t OldMapCount = 0;
  const bool NewFile = FileRec.FirstMapPageNo == -1;

  if (NewFile) {
    const auto M = static_cast<int32_t>(MapPagesFor(PageCount));
    auto NewMap = NewFileList();
    if (!FFreeSpaceManager.GetPages(M, 1, *NewMap, false)) {
      FLastError = ToCode(TResultCode::ContainerFull);
      return false;
    }
    FileRec.FirstMapPageNo = (*NewMap)[0];
    auto NewData = NewFileList();
    // The raw pointers stay good after the moves below, which hand over ownership but leave the
    // lists in place.
    Map = NewMap.get();
    Data = NewData.get();
    CacheLists(FileRec.FirstMapPageNo, std::move(NewMap), std::move(NewData));
    First = 0;
    Count = M;
  } else {
    GetMaps(FileRec, Map, Data);
    OldMapCount = Map->ItemCount();
    // With 1000 entries per page, one map page and 900 data pages, adding 50 gives Extra 0 and
    // only the last map page is rewritten. Adding 1200 makes 2100, which needs 3 map pages, so
    // Extra is 2.
    const int64_t Extra = MapPagesFor(static_cast<int64_t>(Data->ItemCount()) + PageCount) - OldMapCount;
    if (Extra <= 0) {
      First = OldMapCount - 1;
      Count = 1;
    } else {
      const int32_t LastMap = (*Map)[OldMapCount - 1];
      if (!FFreeSpaceManager.GetPages(static_cast<int32_t>(Extra), LastMap + 1, FScratch, false)) {
        FLastError = ToCode(TResultCode::ContainerFull);
        return false;
      }
      // Must come before the data pages are requested, because that request uses FScratch again.
      AppendAll(*Map, FScratch);
      // The old last map page is written too, as its link must change from -1 to the first new
      // page.
      Count = static_cast<int32_t>(Extra) + 1;
      First = Map->ItemCount() - Count;
    }
  }

  const int32_t Start = Data->ItemCount() == 0 ? 1 : (*Data)[Data->ItemCount() - 1] + 1;
  // The whole file counts here, not just this request: with an ExtentPageCount of 8, a file of 5
  // pages passes false when it grows by 3 and true when it grows by 4.
  const bool Whole = static_cast<int64_t>(Data->ItemCount()) + PageCount > FPageFileManager.Header().ExtentPageCount;
  if (!FFreeSpaceManager.GetPages(PageCount, Start, FScratch, Whole)) {
    FLastError = ToCode(TResultCode::ContainerFull);
    // Give back the map pages taken above: left in the cached list they would
    // never have been written, and a later append would write only the last
    // of them, leaving the chain cut at the page before.
    TIntegerArray Taken(0, 10, 100);
    // The numbers are copied out first because ForgetLists destroys the list Map points to.
    // OldMapCount is 0 for a new file, so all its map pages are returned.
    for (int32_t I = OldMapCount; I < Map->ItemCount(); ++I) Taken.Add((*Map)[I]);
    if (NewFile) {
      ForgetLists(FileRec.FirstMapPageNo);
      FileRec.FirstMapPageNo = -1;
    } else {
      Map->SetSize(OldMapCount);
    }
    if (Taken.ItemCount() > 0) FFreeSpaceManager.FreePages(Taken);
    return false;
  }
  AppendAll(*Data, FScratch);

  if (!WriteMaps(First, Count, *Data, *Map)) return false;
  // FScratch still holds exactly the data pages added by this call.
  if (WriteEmptyPages && !WriteEmptyDataPages(FScratch)) return false;
  return true;
}

bool TUserFilePageMapManager::DeletePagesFromEOF(TDirRecord& FileRec, int32_t PageCount) {
  if (FileRec.FirstMapPageNo == -1) RaiseText(kUfpmNoFileMap);
  TIntegerArray* Map = nullptr;
  TIntegerArray* Data = nullptr;
  GetMaps(FileRec, Map, Data);
  const int32_t DataCount = Data->ItemCount();
  // A count beyond the file removes all its pages, and a negative one removes none.
  const int32_t Cut = std::clamp(PageCount, 0, DataCount);
  const int32_t Keep = DataCount - Cut;
  // With 1000 entries per page, cutting 600 of 2500 data pages keeps 1900 and 2 of the 3 map
  // pages, so 601 pages are freed.
  const auto MapsToKeep = static_cast<int32_t>(MapPagesFor(Keep));

  FScratch.SetSize(0);
  if (MapsToKeep < Map->ItemCount()) {
    for (int32_t I = MapsToKeep; I < Map->ItemCount(); ++I) FScratch.Add((*Map)[I]);
    Map->SetSize(MapsToKeep);
  }
  for (int32_t I = Keep; I < DataCount; ++I) FScratch.Add((*Data)[I]);
  Data->SetSize(Keep);
  FFreeSpaceManager.FreePages(FScratch);

  if (MapsToKeep == 0) {
    // No data is left, so the first map page was freed as well. The lists must be forgotten while
    // the record still holds their key; Map and Data are invalid from here on.
    ForgetLists(FileRec.FirstMapPageNo);
    FileRec.FirstMapPageNo = -1;
    return true;
  }
  // Only the last map page kept has changed: it loses entries, and its link becomes -1 if pages
  // after it went.
  return WriteMaps(MapsToKeep - 1, 1, *Data, *Map);
}

// Compares sizes to choose the direction, but counts pages from the cached list. With 1000 bytes
// per page, going from 2100 to 2900 stays at 3 pages and writes nothing. A negative size counts as
// no pages.
bool TUserFilePageMapManager::SetSize(TDirRecord& FileRec, bool WriteEmptyPages, int64_t NewSize) {
  const int64_t N = PagesFor64(NewSize);
  if (FileRec.FirstMapPageNo == -1) {
    if (N == 0) return true;
    if (N > INT32_MAX) {
      FLastError = ToCode(TResultCode::ContainerFull);
      return false;
    }
    return AppendPages(FileRec, static_cast<int32_t>(N), WriteEmptyPages);
  }
  TIntegerArray* Map = nullptr;
  TIntegerArray* Data = nullptr;
  GetMaps(FileRec, Map, Data);
  const int32_t DataCount = Data->ItemCount();
  if (FileRec.Size < NewSize) {
    // Checked in 64 bits before the count is narrowed for AppendPages.
    if (N - DataCount > INT32_MAX) {
      FLastError = ToCode(TResultCode::ContainerFull);
      return false;
    }
    // DataCount may already include pages from an earlier growth not yet in Size; counting from it
    // avoids adding them twice.
    if (N - DataCount > 0) return AppendPages(FileRec, static_cast<int32_t>(N - DataCount), WriteEmptyPages);
  } else if (FileRec.Size > NewSize) {
    if (DataCount - N > 0) return DeletePagesFromEOF(FileRec, static_cast<int32_t>(DataCount - N));
  }
  return true;
}

bool TUserFilePageMapManager::GetPageList(TDirRecord& FileRec, bool Grow, TIntegerArray& Pages, int64_t Count,
                                          int64_t Position) {
  int64_t End = 0;
  // The sum saturates instead of wrapping, so a huge request does not turn into a negative end.
  if (__builtin_add_overflow(Position, Count, &End)) End = Count > 0 ? INT64_MAX : INT64_MIN;
  if (Grow && (FileRec.FirstMapPageNo == -1 || End > FileRec.Size)) {
    if (!SetSize(FileRec, true, End)) return false;
  }
  Pages.SetSize(0);
  if (FileRec.FirstMapPageNo == -1) return true;
  TIntegerArray* Map = nullptr;
  TIntegerArray* Data = nullptr;
  // Fetched only after any growth, which may have created the file's first lists.
  GetMaps(FileRec, Map, Data);
  const int64_t D = FPageFileManager.PageDataSize();
  const int64_t From = std::max<int64_t>(Position, 0) / D;
  // This is the page holding byte End itself: with 1000 bytes per page, position 500 and count
  // 1500 give End 2000 and pages 0 to 2, if page 2 exists. Without Grow, the range stops at the
  // last page the file has.
  const int64_t To = End / D;
  if (To >= From) Pages.Reserve(static_cast<int32_t>(std::min<int64_t>(To - From + 1, Data->ItemCount())));
  for (int64_t I = From; I <= To && I < Data->ItemCount(); ++I) Pages.Add((*Data)[static_cast<int32_t>(I)]);
  return true;
}

// Grows the file for a write without first zeroing pages the write will fill. FirstFresh is the
// index in Pages from which the pages are new and written from their start, so they have no stored
// content to preserve.
bool TUserFilePageMapManager::GetPagesForWrite(TDirRecord& FileRec, TIntegerArray& Pages, int64_t Count,
                                               int64_t Position, int32_t& FirstFresh,
                                               std::span<const int64_t> GrowEnds) {
  Pages.SetSize(0);
  FirstFresh = 0;
  int64_t End = 0;
  if (Count <= 0 || Position < 0 || __builtin_add_overflow(Position, Count, &End)) {
    // An empty, negative or overflowing range takes the plain route, which writes new pages empty;
    // FirstFresh then equals the count, meaning none is fresh.
    const bool Ok = GetPageList(FileRec, true, Pages, Count, Position);
    FirstFresh = Pages.ItemCount();
    return Ok;
  }
  TIntegerArray* Map = nullptr;
  TIntegerArray* Data = nullptr;
  int64_t OldCount = 0;
  if (FileRec.FirstMapPageNo != -1) {
    GetMaps(FileRec, Map, Data);
    // Must be read before growth, as the list itself is extended and the old length is what tells
    // new pages from old.
    OldCount = Data->ItemCount();
  }
  // Each step sees the size the write before it left, as those writes would.
  const int64_t RecordedSize = FileRec.Size;
  for (const int64_t StepEnd : GrowEnds) {
    if (StepEnd <= Position || StepEnd >= End) continue;
    if (FileRec.FirstMapPageNo != -1 && StepEnd <= FileRec.Size) continue;
    // Each step makes its own page request, with its own start and its own test against the extent
    // size. The new pages are not zeroed here; those that need it are handled below.
    if (!SetSize(FileRec, false, StepEnd)) {
      FileRec.Size = RecordedSize;
      return false;
    }
    FileRec.Size = StepEnd;
  }
  const bool Grown = FileRec.FirstMapPageNo == -1 || End > FileRec.Size ? SetSize(FileRec, false, End) : true;
  FileRec.Size = RecordedSize;
  if (!Grown) return false;
  if (FileRec.FirstMapPageNo == -1) return true;
  // The record again has its old Size, so a reload would miss the new pages; this works because
  // the lists are cached and trimming spares this file.
  GetMaps(FileRec, Map, Data);
  const int64_t NewCount = Data->ItemCount();
  const int64_t D = FPageFileManager.PageDataSize();
  // With 1000 bytes per page, 1 old page, position 2500 and count 2000, FreshFrom is 3. Pages 1
  // and 2 are written empty, Pages receives 2, 3 and 4, and FirstFresh becomes 1.
  const int64_t FreshFrom = std::max<int64_t>(OldCount, Position / D + (Position % D != 0 ? 1 : 0));
  // Appended pages before the write's first whole page (a gap, or the page it
  // starts inside) read as zeros, so they are written empty as always.
  const int64_t EmptyTo = std::min(FreshFrom, NewCount);
  if (EmptyTo > OldCount) {
    TIntegerArray Empty(0, 10, 25);
    for (int64_t I = OldCount; I < EmptyTo; ++I) Empty.Add((*Data)[static_cast<int32_t>(I)]);
    if (!WriteEmptyDataPages(Empty)) return false;
  }
  const int64_t From = Position / D;
  const int64_t To = End / D;
  for (int64_t I = From; I <= To && I < NewCount; ++I) Pages.Add((*Data)[static_cast<int32_t>(I)]);
  FirstFresh = static_cast<int32_t>(std::clamp<int64_t>(FreshFrom - From, 0, Pages.ItemCount()));
  return true;
}

}  // namespace sfs
