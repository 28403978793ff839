#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// The container's directory: every record held in a TDIRArray, mirrored in a
// chain of directory pages. Record r lies in slot r mod FRecordsPerPage of
// the chain's page r div FRecordsPerPage, at data offset 512 * slot. Pages
// carry PageType 1, the header's Encrypted byte as EncryptionType and
// checksum type 0, and are transferred with FDIRPageBytes data bytes (slots
// after the last record are zero). The last page's NextPageNo is -1.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "sfs/engine/DIRArray.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/ResultCode.h"

namespace sfs {

class TPageFileManager;
class TFreeSpaceManager;
struct TPageRecord;

inline constexpr const char* kDirLoadWhere = "TDIRManager.Load";
inline constexpr const char* kDirAddItemWhere = "TDIRManager.AddItem";
inline constexpr const char* kDirWriteItemWhere = "TDIRManager.WriteItem";
inline constexpr const char* kDirLoadPageProblem = "can not load page, pageNo = ";
inline constexpr const char* kDirLoadLastPageProblem = "can not load last page, pageNo = ";
inline constexpr const char* kDirSaveLastPageProblem = "can not save last page, pageNo = ";
// Two blanks before "page", as the stored texts have always read.
inline constexpr const char* kDirLoadPagePairProblem = "can not load  page, pageNo = ";
inline constexpr const char* kDirSavePageProblem = "can not save page, pageNo = ";
inline constexpr const char* kDirForceDirectoriesError = "TDIRManager.ForceDirectories - ForceDirectories error!";

// Directory chains longer than this take their new pages from wholly free extents.
inline constexpr int32_t kDirSharedPageLimit = 8;
inline constexpr int32_t kFolderAttribute = 16;

class TDIRManager {
 public:
  // Keeps both managers (not owned; they must outlive this object) and runs
  // Load. Raises what Load raises.
  TDIRManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager);
  ~TDIRManager();
  TDIRManager(const TDIRManager&) = delete;
  TDIRManager& operator=(const TDIRManager&) = delete;

  // Reads exactly DIRPageCount pages from FirstDIRPageNo along NextPageNo
  // and takes the first DIRItemCount records; open counts start at 0.
  // Raises "TDIRManager.Load - can not load page, pageNo = N" for a page
  // that cannot be read, is no directory page, lies outside the container or
  // comes round a second time (N that page), and for counts the chain cannot
  // hold (negative counts, more records than the pages have slots, more
  // pages than the container; N = FirstDIRPageNo). What the counts announce
  // is reserved up front (the counts are bounded by the file's size first).
  // On a raise the directory in memory is unchanged.
  void Load();

  // Stores a new record in the lowest Deleted slot (header not rewritten),
  // or appends it, adding a directory page when every page is full; then
  // writes the page that holds it and, for an append, SaveHeader.
  // Returns false with LastError -17 when no page could be allocated.
  // Raises "TDIRManager.AddItem - can not load last page / can not save last
  // page / can not load  page / can not save page, pageNo = N" on page
  // transfer failures (the operation stays half done), and what GetPages raises.
  bool AddItem(const TDirRecord& Record);
  // Replaces record ItemNo and writes its page; a Deleted record's open
  // count becomes 0. Raises TDIRArray.UpdateItem's texts for a bad ItemNo and
  // "TDIRManager.WriteItem - can not load  page / can not save page, pageNo = N".
  void WriteItem(int32_t ItemNo, const TDirRecord& Record);
  // A copy of record ItemNo (raises TDIRArray.ReadItem's text when invalid).
  TDirRecord GetItem(int32_t ItemNo) const;
  // ResolvePath(Name, current folder): a record number, -1 for the root, or
  // -2 / -3 when not found.
  int32_t FindItem(std::string_view Name) const;

  // Appends (or reuses a slot for) a new empty file record named by Name,
  // resolved from the current folder, with its own password record when
  // Password is not empty. Returns its record number; -1 for an empty name,
  // a bare separator, a folder part that does not resolve, an empty name
  // part, or when no page could be allocated (LastError -17). No check for an
  // existing record of that name is made. Raises MakePasswordRecord's errors.
  int32_t CreateFileItem(const std::string& Name, const std::string& Password, const std::string& Question,
                         const std::string& Answer);
  // Opens the existing file Name: its open count goes up, Key receives the
  // key text its password record yields for Password (empty without one; the
  // verdict is not checked here, see CheckPassword), and unless read-only its
  // LastAccessTime becomes now. Returns the record number, or -1 for a name
  // that is not found, the root or a folder.
  int32_t OpenItem(const std::string& Name, const std::string& Password, std::string& Key);
  // OpenItem of the record FindItem gave (R < 0 passes its absence on as -1).
  int32_t OpenItemAt(int32_t R, const std::string& Password, std::string& Key);
  // Gives record ItemNo the name and folder of NewPath (resolved from the
  // current folder) and writes it back; nothing else of it changes. Returns
  // 0, or -22 (NewPath empty, a bare separator, or its name empty, "." or
  // ".." or holding a separator), -23 (its folder part does not resolve to a
  // folder), -24 (ItemNo is a folder that would move into itself or below
  // itself). The caller checks that the new name is free. Raises what
  // WriteItem raises.
  int32_t RenameItem(int32_t ItemNo, const std::string& NewPath);
  // Counts one more opening of the live file ItemNo, as a handle that
  // outlived a reload has it; false (nothing counted) for anything else.
  bool ReopenItem(int32_t ItemNo);
  // Decreases the open count of ItemNo (ignored when invalid).
  void CloseItem(int32_t ItemNo);
  // The open count of ItemNo, or -1 when invalid.
  int32_t OpenCount(int32_t ItemNo) const;
  // True when Name resolves to a record that has no password, or whose
  // password record accepts Password. False when not found.
  bool CheckPassword(const std::string& Name, const std::string& Password) const;
  // CheckPassword of the record FindItem gave.
  bool CheckPasswordAt(int32_t R, const std::string& Password) const;

  // The current folder's path ("\" for the root).
  std::string GetCurrentDir() const { return FCurrentDir; }
  // Makes Path (resolved from the current folder) current. False for an
  // empty or unresolvable path. The target is not required to be a folder.
  bool ChangeDir(const std::string& Path);
  // Adds a folder record. False for an empty path, a bare separator, an
  // existing (visible) folder, an unresolvable folder part, an empty name
  // part, or when no page could be allocated (LastError -17). One trailing
  // separator is ignored: "docs\" makes "docs".
  bool CreateDir(const std::string& Path);
  // Creates every missing folder of Path, outermost first. False for an
  // empty path or when the last folder cannot be made; raises
  // kDirForceDirectoriesError when a folder above it cannot be made.
  bool ForceDirectories(const std::string& Path);
  // True for "\", "/", "." and a visible folder record matching Path
  // (wildcards allowed in the last component; hidden, system and volume
  // records do not count). "docs\" is tested as "docs".
  bool DirectoryExists(const std::string& Path);

  // Searches of the directory array, for folder listings.
  int32_t FindFirst(std::string_view Path, int32_t Attributes, int32_t Folder, TSearchRec& Rec) {
    return FItems.FindFirst(Path, Attributes, Folder, Rec);
  }
  void FindClose(TSearchRec& Rec) { FItems.FindClose(Rec); }

  int32_t ItemCount() const { return FItems.ItemCount(); }
  const TDIRArray& Items() const { return FItems; }
  // Page numbers of the directory pages in chain order.
  const TIntegerArray& DIRPageMap() const { return FDIRPageMap; }
  int32_t RecordsPerPage() const { return FRecordsPerPage; }
  int32_t DIRPageBytes() const { return FDIRPageBytes; }
  int32_t CurrentDirIndex() const { return FCurrentDirIndex; }

  // -17 after a directory page could not be allocated. CreateFileItem,
  // CreateDir and ForceDirectories clear it first, so a later failure of
  // another kind never reports the container as full.
  int32_t LastError = 0;
  // False: OpenItem leaves LastAccessTime alone (nothing is written on opening).
  bool UpdateAccessTime = true;

 private:
  // Appends or reuses a slot; the record number filled, or -1 (LastError -17).
  int32_t StoreRecord(const TDirRecord& Record);
  // Asks the free-space manager for one more page and links it to the chain.
  bool AddDirectoryPage();
  // Writes the records of chain position PagePos through Page (header as given).
  bool SavePageRecords(TPageRecord& Page, int32_t PagePos);
  // Parent folder and name of a new record named by Path (one trailing
  // separator dropped). False when the folder part does not resolve or the
  // name is empty or still holds a separator.
  bool ResolveNewName(std::string_view Path, int32_t& Parent, std::string& Name) const;
  // Fills R as a new record of the given kind; false as ResolveNewName.
  bool PrepareRecord(std::string_view Path, bool IsFolder, TDirRecord& R) const;
  void TrackDeleted(int32_t ItemNo, bool Deleted);

  TFreeSpaceManager& FFreeSpaceManager;
  TIntegerArray FDIRPageMap{0, 10, 100};
  int32_t FRecordsPerPage = 0;
  int32_t FDIRPageBytes = 0;
  TPageFileManager& FPageFileManager;
  TDIRArray FItems;
  TIntegerArray FOpenCounts{0, 10, 100};
  std::string FCurrentDir = "\\";
  int32_t FCurrentDirIndex = -1;
  // Deleted slots, lowest first: the reuse scan's answer without a scan.
  std::set<int32_t> FDeletedSlots;
};

}  // namespace sfs
