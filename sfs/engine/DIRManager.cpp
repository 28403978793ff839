/*
 * Keeps the directory in memory and its chain of pages in step: a change goes into FItems first,
 * and then the whole page holding that record is encoded again from memory. Load fills the memory
 * side from the chain, and later changes pass through StoreRecord or WriteItem. File and folder
 * creation build their record with PrepareRecord before handing it to StoreRecord, so a bad path
 * is refused before anything changes. FItems, FOpenCounts, FDIRPageMap, FDeletedSlots and the
 * header counts describe the same records and must be updated together. Relative paths resolve
 * from FCurrentDirIndex, where -1 is the root.
 */
#include "sfs/engine/DIRManager.h"

#include <set>
#include <vector>

#include "crypto/PasswordRecord.h"
#include "crypto/SecureWipe.h"
#include "platform/Exception.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

namespace {

bool IsRootPath(std::string_view Path) { return Path == "\\" || Path == "/"; }

// Buffer must hold kDirRecordSize bytes from Offset on; the fixed-size span is built without a
// check.
void EncodeRecordAt(const TDirRecord& R, std::vector<uint8_t>& Buffer, size_t Offset) {
  EncodeDirRecord(R, std::span<uint8_t, kDirRecordSize>(Buffer.data() + Offset, kDirRecordSize));
}

}  // namespace

// Members initialise in declaration order, so FRecordsPerPage must stay declared before
// FDIRPageBytes and FItems, which are computed from it. Division rounds down: 4072 data bytes per
// page would give 7 records and 3584 transferred bytes, the rest staying unused.
TDIRManager::TDIRManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager)
    : FFreeSpaceManager(FreeSpaceManager),
      FRecordsPerPage(PageFileManager.PageDataSize() / static_cast<int32_t>(kDirRecordSize)),
      FDIRPageBytes(FRecordsPerPage * static_cast<int32_t>(kDirRecordSize)),
      FPageFileManager(PageFileManager),
      FItems(FRecordsPerPage, 10 * FRecordsPerPage) {
  Load();
}

TDIRManager::~TDIRManager() = default;

void TDIRManager::Load() {
  const TContainerHeader& H = FPageFileManager.Header();
  const int32_t PageCount = H.DIRPageCount;
  const int32_t ItemCount = H.DIRItemCount;
  // The page file manager checked PageCount against the file; the directory
  // counts must fit inside it before anything is read or allocated.
  if (PageCount < 0 || ItemCount < 0 ||
      static_cast<int64_t>(ItemCount) > static_cast<int64_t>(PageCount) * FRecordsPerPage ||
      static_cast<int64_t>(PageCount) > static_cast<int64_t>(H.PageCount) - H.FirstExtentPageNo)
    RaiseError(kDirLoadWhere, kDirLoadPageProblem, H.FirstDIRPageNo);

  // Records go into a new array page by page, which replaces the directory
  // once every page was read; the indexes are built once at the end. The
  // counts were bounded by the file's size above, so reserving for them
  // cannot be made to allocate without limit.
  TDIRArray Loaded(FRecordsPerPage, 10 * FRecordsPerPage);
  Loaded.Reserve(ItemCount);
  std::vector<int32_t> PageNos;
  PageNos.reserve(static_cast<size_t>(PageCount));
  std::set<int32_t> Deleted;
  // Bounded by the file's page count, which the page file manager checked.
  std::vector<bool> Seen(static_cast<size_t>(std::max(H.PageCount, 0)));
  // One buffer serves every page, so the records of a page must be taken over before the next read
  // overwrites them.
  std::vector<uint8_t> Scratch(static_cast<size_t>(FDIRPageBytes));
  TPageRecord Page;
  Page.pData = Scratch.data();
  TPageFileManager::TRunReader Reader(FPageFileManager);
  int32_t N = H.FirstDIRPageNo;
  int32_t R = 0;
  for (int32_t I = 0; I < PageCount; ++I) {
    // The range is tested before Seen is indexed, because Seen has just H.PageCount entries. A
    // page met twice means the chain loops.
    bool Ok = N >= H.FirstExtentPageNo && N < H.PageCount && !Seen[static_cast<size_t>(N)];
    if (Ok) {
      try {
        Ok = Reader.Read(Page, N, FDIRPageBytes) && Page.PageType == kPageTypeDirectory;
      } catch (const Exception&) {
        // A page cut off the host file reads as a broken chain.
        Ok = false;
      }
    }
    if (!Ok) RaiseError(kDirLoadWhere, kDirLoadPageProblem, N);
    Seen[static_cast<size_t>(N)] = true;
    PageNos.push_back(N);
    // R counts across pages while Slot restarts on each. With 7 records per page and 10 items, the
    // first page gives records 0 to 6, the second gives 7 to 9 from slots 0 to 2, and its other
    // slots are ignored.
    for (int32_t Slot = 0; Slot < FRecordsPerPage && R < ItemCount; ++Slot, ++R) {
      const auto Stored = std::span<const uint8_t>(Scratch).subspan(static_cast<size_t>(Slot) * kDirRecordSize);
      Loaded.AppendStored(Stored);
      // Deleted records are appended too: a record's number is its position, and ParentID values
      // refer to such numbers, so leaving one out would shift all that follow.
      if (Stored[kDirDeletedOffset] != 0) Deleted.insert(R);
    }
    N = Page.NextPageNo;
  }
  Loaded.RebuildIndexes();

  // The bad-page errors are all raised before this point, while only locals have been filled. From
  // here on the members are replaced as a group.
  FItems.Swap(Loaded);
  FDeletedSlots.swap(Deleted);
  FDIRPageMap.SetSize(0);
  FDIRPageMap.Reserve(PageCount);
  for (const int32_t P : PageNos) FDIRPageMap.Add(P);
  // Emptying first discards the counts from before a reload; handles that outlive it are counted
  // again through ReopenItem.
  FOpenCounts.SetSize(0);
  FOpenCounts.SetSize(ItemCount);  // all 0
}

// Must follow each change of a record, because StoreRecord picks free slots from this set and not
// from the records. Inserting a number twice or erasing an absent one does nothing, so callers
// need not know the former state.
void TDIRManager::TrackDeleted(int32_t ItemNo, bool Deleted) {
  if (Deleted)
    FDeletedSlots.insert(ItemNo);
  else
    FDeletedSlots.erase(ItemNo);
}

bool TDIRManager::AddItem(const TDirRecord& Record) { return StoreRecord(Record) >= 0; }

// Takes a page and links it behind the last one, or makes it the first of an empty chain. The new
// page itself is not written here, and the header is changed in memory only: StoreRecord must go
// on to write the page and save the header.
bool TDIRManager::AddDirectoryPage() {
  TContainerHeader& H = FPageFileManager.Header();
  const int32_t Pages = FDIRPageMap.ItemCount();
  // The count is taken before the new page is added: the ninth page is requested at count 8 and
  // may still share an extent, while the tenth, at count 9, is the first to need a wholly free
  // one.
  const bool WholeExtents = H.DIRPageCount > kDirSharedPageLimit;
  const int32_t StartPage = Pages > 0 ? FDIRPageMap[Pages - 1] : H.FirstExtentPageNo;
  TIntegerArray List(1, 1, 1);
  if (!FFreeSpaceManager.GetPages(1, StartPage, List, WholeExtents)) {
    LastError = ToCode(TResultCode::ContainerFull);
    return false;
  }
  const int32_t NewPage = List[0];
  if (Pages > 0) {
    const int32_t Last = FDIRPageMap[Pages - 1];
    TPageRecord Page;
    if (!FPageFileManager.ReadPage(Page, Last, 0)) RaiseError(kDirAddItemWhere, kDirLoadLastPageProblem, Last);
    Page.NextPageNo = NewPage;
    if (!FPageFileManager.WritePage(Page, Last, 0)) RaiseError(kDirAddItemWhere, kDirSaveLastPageProblem, Last);
  } else {
    H.FirstDIRPageNo = NewPage;
  }
  // The map and DIRPageCount grow together: StoreRecord tests for room with the count and finds
  // the page through the map.
  FDIRPageMap.Add(NewPage);
  ++H.DIRPageCount;
  return true;
}

int32_t TDIRManager::StoreRecord(const TDirRecord& Record) {
  if (!FDeletedSlots.empty()) {
    // The set is ordered, so its first element is the lowest free slot. The number is copied out
    // because WriteItem erases that element when Record is live. No count changes, which is why
    // the header needs no saving.
    const int32_t Slot = *FDeletedSlots.begin();
    WriteItem(Slot, Record);
    return Slot;
  }

  TContainerHeader& H = FPageFileManager.Header();
  bool NewPage = false;
  // Equality means every slot is taken, as with 2 pages of 7 records and 14 items. It also holds
  // for 0 pages and 0 items, so the first record creates the first page. The page is obtained
  // before any record is added, so a full container leaves the records as they were.
  if (static_cast<int64_t>(H.DIRPageCount) * FRecordsPerPage == H.DIRItemCount) {
    if (!AddDirectoryPage()) return ToCode(TResultCode::NotFound);
    NewPage = true;
  }

  ++H.DIRItemCount;
  FItems.AddItem(Record);
  FOpenCounts.Add(0);
  const int32_t ItemNo = FItems.ItemCount() - 1;
  TrackDeleted(ItemNo, Record.Deleted != 0);

  // The page that holds the record by its number (the last one in a sound chain).
  const int32_t PagePos = ItemNo / FRecordsPerPage;
  const int32_t N = FDIRPageMap[PagePos];
  TPageRecord Page;
  // A page just allocated has no directory header yet, so one is built here, with -1 ending the
  // chain. An existing page is read first to keep its link and other header fields.
  if (NewPage) {
    Page.NextPageNo = -1;
    Page.PageType = kPageTypeDirectory;
    Page.EncryptionType = H.Encrypted;
    Page.ChecksumType = 0;
  } else if (!FPageFileManager.ReadPage(Page, N, 0)) {
    RaiseError(kDirAddItemWhere, kDirLoadPagePairProblem, N);
  }
  if (!SavePageRecords(Page, PagePos)) RaiseError(kDirAddItemWhere, kDirSavePageProblem, N);
  // Saved after the record's page, so the raised item count is not stored here ahead of the record
  // it announces.
  FPageFileManager.SaveHeader();
  return ItemNo;
}

// Encodes the page from FItems, which must already hold the change. The zeroed buffer leaves the
// slots after the last record zero.
bool TDIRManager::SavePageRecords(TPageRecord& Page, int32_t PagePos) {
  // Scratch copy: WritePage enciphers its buffer in place.
  std::vector<uint8_t> Scratch(static_cast<size_t>(FDIRPageBytes), 0);
  const int32_t First = PagePos * FRecordsPerPage;
  for (int32_t Slot = 0; Slot < FRecordsPerPage && First + Slot < FItems.ItemCount(); ++Slot)
    EncodeRecordAt(FItems.ReadItem(First + Slot), Scratch, static_cast<size_t>(Slot) * kDirRecordSize);
  Page.pData = Scratch.data();
  const bool Ok = FPageFileManager.WritePage(Page, FDIRPageMap[PagePos], FDIRPageBytes);
  // Scratch ends with this method while Page belongs to the caller, so the pointer must not stay
  // behind.
  Page.pData = nullptr;
  return Ok;
}

void TDIRManager::WriteItem(int32_t ItemNo, const TDirRecord& Record) {
  // Comes first because it throws for an invalid ItemNo, before the number is used to index the
  // open counts and the page map.
  FItems.UpdateItem(Record, ItemNo);
  TrackDeleted(ItemNo, Record.Deleted != 0);
  if (Record.Deleted != 0) FOpenCounts[ItemNo] = 0;
  const int32_t PagePos = ItemNo / FRecordsPerPage;
  const int32_t N = FDIRPageMap[PagePos];
  TPageRecord Page;
  // Fetches the page's header, above all its NextPageNo; the records are supplied from memory by
  // SavePageRecords.
  if (!FPageFileManager.ReadPage(Page, N, 0)) RaiseError(kDirWriteItemWhere, kDirLoadPagePairProblem, N);
  if (!SavePageRecords(Page, PagePos)) RaiseError(kDirWriteItemWhere, kDirSavePageProblem, N);
}

TDirRecord TDIRManager::GetItem(int32_t ItemNo) const { return FItems.ReadItem(ItemNo); }

int32_t TDIRManager::FindItem(std::string_view Name) const { return FItems.ResolvePath(Name, FCurrentDirIndex); }

bool TDIRManager::ResolveNewName(std::string_view Path, int32_t& Parent, std::string& Name) const {
  // A trailing separator never becomes part of a stored name: "docs\" is "docs".
  const std::string_view Trimmed = ExcludeTrailingSeparator(Path);
  std::string Folder;
  if (SplitPath(Trimmed, Folder, Name)) {
    Parent = FItems.ResolvePath(Folder, FCurrentDirIndex);
  } else {
    Parent = FCurrentDirIndex;
    Name.assign(Trimmed);
  }
  // A Parent of -1 is the root and valid; -2 and -3 are ResolvePath's failures.
  if (Parent < -1 || Name.empty()) return false;
  // ResolvePath splits at separators, so a name containing one could not be found again.
  for (char C : Name)
    if (IsPathSeparator(C)) return false;
  return true;
}

bool TDIRManager::PrepareRecord(std::string_view Path, bool IsFolder, TDirRecord& R) const {
  ClearRecord(R);
  int32_t Parent = -1;
  std::string Name;
  if (!ResolveNewName(Path, Parent, Name)) return false;
  SetRecordName(R, Name);
  R.ParentID = Parent;
  R.FirstMapPageNo = -1;
  R.Size = 0;
  R.CreationTime = NowFileTime();
  // Copies the one clock reading, so a new record's three times are equal.
  R.LastWriteTime = R.CreationTime;
  R.LastAccessTime = R.CreationTime;
  R.Attributes = IsFolder ? kFolderAttribute : 0;
  R.IsDirectory = IsFolder ? 1 : 0;
  return true;
}

int32_t TDIRManager::CreateFileItem(const std::string& Name, const std::string& Password,
                                    const std::string& Question, const std::string& Answer) {
  LastError = 0;
  if (Name.empty() || IsRootPath(Name)) return ToCode(TResultCode::NotFound);
  TDirRecord R;
  if (!PrepareRecord(Name, false, R)) return ToCode(TResultCode::NotFound);
  // The password record is made before StoreRecord, so an error raised while making it leaves the
  // directory unchanged.
  if (!Password.empty()) {
    R.HasPassword = 1;
    MakePasswordRecord(R.PasswordRecord, Password, Question, Answer);
  }
  return StoreRecord(R);
}

int32_t TDIRManager::OpenItem(const std::string& Name, const std::string& Password, std::string& Key) {
  return OpenItemAt(FindItem(Name), Password, Key);
}

int32_t TDIRManager::OpenItemAt(int32_t R, const std::string& Password, std::string& Key) {
  if (R < 0 || R >= FItems.ItemCount()) return ToCode(TResultCode::NotFound);
  TDirRecord Record = GetItem(R);
  if (Record.IsDirectory != 0) return ToCode(TResultCode::NotFound);
  // The count rises whether or not Password fits, so a caller that turns the password down still
  // has to balance it with CloseItem.
  ++FOpenCounts[R];
  Key.clear();
  // The verdict is the container object's business (CheckPassword); only the key is wanted.
  if (Record.HasPassword != 0) (void)VerifyPassword(Record.PasswordRecord, Password, Key);
  if (!FPageFileManager.ReadOnly() && UpdateAccessTime) {
    Record.LastAccessTime = NowFileTime();
    WriteItem(R, Record);
  }
  return R;
}

// All refusals come before WriteItem, so a refused rename changes nothing. A folder's contents
// move along without being touched, since children refer to it by record number.
int32_t TDIRManager::RenameItem(int32_t ItemNo, const std::string& NewPath) {
  if (NewPath.empty() || IsRootPath(NewPath)) return ToCode(TResultCode::BadName);
  const std::string_view Trimmed = ExcludeTrailingSeparator(NewPath);
  std::string Folder;
  std::string Name;
  int32_t Parent = FCurrentDirIndex;
  if (SplitPath(Trimmed, Folder, Name))
    Parent = FItems.ResolvePath(Folder, FCurrentDirIndex);
  else
    Name.assign(Trimmed);
  // A name no path could reach again is refused, not stored.
  if (Name.empty() || Name == "." || Name == ".." || IsRootPath(Name)) return ToCode(TResultCode::BadName);
  for (char C : Name)
    if (IsPathSeparator(C)) return ToCode(TResultCode::BadName);
  // The root has no record, so GetItem is asked only for a Parent of 0 or more.
  if (Parent < -1 || (Parent >= 0 && GetItem(Parent).IsDirectory == 0)) return ToCode(TResultCode::NoFolder);
  TDirRecord Record = GetItem(ItemNo);
  if (Record.IsDirectory != 0) {
    // Walk up from the new folder; a damaged parent chain ends after ItemCount steps.
    int32_t Steps = 0;
    // Moving folder 5 into folder 8, whose parent is 5, visits 8 and then 5 and is refused.
    // Starting at Parent itself also catches a move of 5 directly into 5.
    for (int32_t P = Parent; P >= 0 && P < ItemCount() && Steps <= ItemCount(); P = GetItem(P).ParentID, ++Steps)
      if (P == ItemNo) return ToCode(TResultCode::IntoItself);
  }
  SetRecordName(Record, Name);
  Record.ParentID = Parent;
  WriteItem(ItemNo, Record);
  return ToCode(TResultCode::Ok);
}

bool TDIRManager::ReopenItem(int32_t ItemNo) {
  if (ItemNo < 0 || ItemNo >= FOpenCounts.ItemCount()) return false;
  const TDirRecord Record = GetItem(ItemNo);
  if (Record.Deleted != 0 || Record.IsDirectory != 0) return false;
  ++FOpenCounts[ItemNo];
  return true;
}

void TDIRManager::CloseItem(int32_t ItemNo) {
  if (ItemNo >= 0 && ItemNo < FOpenCounts.ItemCount()) --FOpenCounts[ItemNo];
}

int32_t TDIRManager::OpenCount(int32_t ItemNo) const {
  if (ItemNo < 0 || ItemNo >= FOpenCounts.ItemCount()) return ToCode(TResultCode::NotFound);
  return FOpenCounts[ItemNo];
}

bool TDIRManager::CheckPassword(const std::string& Name, const std::string& Password) const {
  return CheckPasswordAt(FindItem(Name), Password);
}

bool TDIRManager::CheckPasswordAt(int32_t R, const std::string& Password) const {
  // The root is refused here as well as a name not found, since it has no record to check.
  if (R < 0 || R >= FItems.ItemCount()) return false;
  const TDirRecord Record = GetItem(R);
  if (Record.HasPassword == 0) return true;
  std::string Key;
  const bool Ok = VerifyPassword(Record.PasswordRecord, Password, Key);
  WipeString(Key);
  return Ok;
}

bool TDIRManager::ChangeDir(const std::string& Path) {
  if (Path.empty()) return false;
  const int32_t R = FItems.ResolvePath(Path, FCurrentDirIndex);
  if (R < -1) return false;
  // Index and text are set together: relative paths resolve from the index, while GetCurrentDir
  // returns the text.
  FCurrentDirIndex = R;
  FCurrentDir = FItems.BuildPath(R);
  return true;
}

bool TDIRManager::CreateDir(const std::string& Path) {
  LastError = 0;
  if (Path.empty() || IsRootPath(Path)) return false;
  if (DirectoryExists(Path)) return false;
  TDirRecord R;
  if (!PrepareRecord(Path, true, R)) return false;
  return StoreRecord(R) >= 0;
}

bool TDIRManager::ForceDirectories(const std::string& Path) {
  LastError = 0;
  if (Path.empty()) return false;
  // Each level needs its parent first. Walk up to the outermost missing
  // folder, then create downwards: a loop, so a path of many levels cannot
  // exhaust the stack. Levels[0] is the path itself.
  std::vector<std::string> Levels;
  std::string Current(ExcludeTrailingSeparator(Path));
  for (;;) {
    std::string Folder, Name;
    // A path without a folder part ends the walk, because its parent is the current folder and
    // needs no creating.
    if (!SplitPath(Current, Folder, Name)) {
      Levels.push_back(Current);
      break;
    }
    Levels.push_back(Folder + "\\" + Name);
    if (DirectoryExists(Folder)) break;
    Current.assign(ExcludeTrailingSeparator(Folder));
  }

  bool Result = true;
  // Runs from the outermost level inwards. For "a\b\c" with "a" present, Levels holds "a\b\c" and
  // "a\b", and "a\b" is made first. A failure there raises on the next turn; a failure at
  // Levels[0] has no next turn and is returned as false.
  for (size_t I = Levels.size(); I-- > 0;) {
    // The level above could not be made.
    if (I + 1 < Levels.size() && !Result) RaiseText(kDirForceDirectoriesError);
    Result = DirectoryExists(Levels[I]) || CreateDir(Levels[I]);
  }
  return Result;
}

bool TDIRManager::DirectoryExists(const std::string& Path) {
  if (IsRootPath(Path) || Path == ".") return true;
  const std::string_view Trimmed = ExcludeTrailingSeparator(Path);
  if (Trimmed.empty()) return false;
  if (IsRootPath(Trimmed) || Trimmed == ".") return true;
  const int32_t Folder = IsPathSeparator(Trimmed.front()) ? -1 : FCurrentDirIndex;
  TSearchRec Rec;
  // The folder bit in the mask lets folders match but does not keep files out, hence the test of
  // Rec.Attr. It comes second because Rec is filled only on a match.
  const bool Found = FItems.FindFirst(Trimmed, kFolderAttribute, Folder, Rec) == ToCode(TResultCode::Ok) &&
                     (Rec.Attr & kFolderAttribute) != 0;
  // FindFirst takes a handle even when nothing matches, so it is released on both outcomes.
  FItems.FindClose(Rec);
  return Found;
}

}  // namespace sfs
