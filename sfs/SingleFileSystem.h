#pragma once
// The container object: one instance stands for one open container.
// Public interface of the library; no engine header is included from here.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ResultCode.h"
#include "platform/OpenMode.h"
#include "sfs/engine/ContainerDefaults.h"

namespace sfs {

class TPageFileManager;
class TEnv;
enum class TPagerFault : uint8_t;
class TDIRManager;
class TFreeSpaceManager;
class TUserFilePageMapManager;
template <class T>
class TSortedPtrArray;
class TPageKeyHold;
class TCodePage;
struct TUserFileHandle;
struct TDirRecord;
struct TPageRecord;

// How a container shares its host files and keeps its changes.
struct TContainerSettings {
  // How long to wait for other processes (readers share, one writer at a time).
  int32_t LockTimeoutMs = 5000;
  // False skips the syncs of a commit: still all-or-nothing against a
  // killed process, not against a power loss.
  bool Sync = true;
  // Pages held in memory; a transaction larger than this is written back
  // early (the journal still covers it).
  int64_t CacheBytes = 8 << 20;
  // The file system (null: the disk). Tests hand in a simulated one.
  TEnv* Env = nullptr;
  // False: opening a file leaves its LastAccessTime as it is, so reading
  // never writes to the archive (a mounted archive reads this way).
  bool UpdateAccessTime = true;
  // The Windows code page (1250..1258) that names are stored in; 0: 1254
  // under the Turkish name order, else 1252. Not kept in the archive.
  int32_t CodePage = 0;
};

// Policies of ImportFiles for a name that already exists.
inline constexpr uint8_t kImportOverwrite = 0;
inline constexpr uint8_t kImportSkip = 1;
inline constexpr uint8_t kImportAsk = 2;

// One entry of a folder listing, for tools.
struct TEntryInfo {
  int32_t Index = -1;          // record number
  std::string Name;
  std::string Path;            // absolute path inside the container
  bool IsDirectory = false;
  bool HasPassword = false;
  int64_t Size = 0;            // logical (stored) size in bytes
  int64_t CreationTime = 0;    // UTC file times
  int64_t LastWriteTime = 0;
  int64_t LastAccessTime = 0;
  int32_t Attributes = 0;
  int32_t ParentID = -1;
};

// What a compaction did. Sizes are bytes of the page store (the container
// header page included), without the part headers of the host files.
struct TCompactResult {
  int64_t PagesMoved = 0;
  int64_t SizeBefore = 0;
  int64_t SizeAfter = 0;
};

// Names: every operation takes and gives names and paths as the archive
// stores them, bytes of its code page (TContainerSettings::CodePage), and
// compares them byte for byte in the name order. NameFromUtf8 and NameToUtf8
// convert from and to a host's UTF-8. ImportFiles alone reads names from the
// disk: its SourcePath is a host (UTF-8) path, and it converts the names it
// finds there.
//
// Threads: every operation locks the container, so several threads may call
// it at once (for example several readers, each with its own handles and
// streams). A handle or stream is used by one thread at a time, except with
// FileReadAt. LastError is shared: a thread that needs a reliable result uses
// the operations' return values. BeginUpdate .. Commit brackets are the
// caller's to keep apart from other threads' changes.
class TSingleFileSystem {
 public:
  using TImportProgressEvent = std::function<void(TSingleFileSystem& Sender, bool& Abort, double Percent)>;
  using TFileProgressEvent = std::function<void(TSingleFileSystem& Sender, const std::string& FileName, double Percent)>;
  using TConfirmOverwriteEvent = std::function<void(TSingleFileSystem& Sender, const std::string& Name,
                                                    const std::string& DiskPath, bool& Overwrite)>;
  using TDiskFullEvent = std::function<void(TSingleFileSystem& Sender)>;
  using TPasswordEvent = std::function<void(TSingleFileSystem& Sender, const std::string& FileName,
                                            std::string& Password, bool& Cancel)>;

  // Creates (Mode kModeCreate) or opens a container. Raises the library's error
  // texts: "TSingleFileSystem.Create - invalid password specified, file name = "
  // + quoted name, "File '<path>' not found", "File <name> has corrupted header.",
  // "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.", ...
  // Also "archive is in use" when another process keeps it longer than
  // Settings.LockTimeoutMs. A writable open first rolls back a change that
  // a crash left unfinished; a read-only open of such a container raises
  // "the archive holds an unfinished change; ..." (see Recover).
  TSingleFileSystem(const std::string& FileName, uint16_t Mode, const std::string& Password,
                    const std::string& Question, const std::string& Answer, uint8_t DefaultCompression,
                    const TContainerSettings& Settings = {});
  // Commits what open handles wrote (an explicit update still open is
  // rolled back), flushes the host files and frees everything.
  ~TSingleFileSystem();
  TSingleFileSystem(const TSingleFileSystem&) = delete;
  TSingleFileSystem& operator=(const TSingleFileSystem&) = delete;

  bool Encrypted() const;
  // The code page names are stored in, and conversions of a name or path
  // between it and UTF-8. NameFromUtf8 is false for text that is not UTF-8 or
  // holds a character the code page cannot; NameToUtf8 is false for a byte
  // the code page leaves undefined. Neither checks that a name may be stored
  // (see sfs/EntryName.h).
  const TCodePage& CodePage() const { return *FCodePage; }
  bool NameFromUtf8(const std::string& Utf8, std::string& Stored) const;
  bool NameToUtf8(const std::string& Stored, std::string& Utf8) const;
  uint8_t DefaultCompression() const;
  // Stores Method in the header; one change (a read-only container keeps it
  // in memory only). A header that cannot be written keeps the old method:
  // a short write raises the host file's write text, else only LastError
  // tells (see below).
  void SetDefaultCompression(uint8_t Method);
  // Bytes of a file each page holds.
  int32_t PageDataSize() const;

  // Changes are all-or-nothing. Outside an update every operation that
  // changes the container commits when it returns; writes through a handle
  // (or a stream) commit when it closes, at FlushAll, or when the container
  // goes. A write that fails, or a full disk, rolls back to the last commit:
  // the operation reports failure (LastError, OnDiskFull) and the container
  // is as it was. BeginUpdate/Commit bracket several operations into one
  // change (they nest; the outermost Commit writes). Commit returns false
  // when the update failed on the way or could not be written: then nothing
  // of it is kept. Rollback drops the whole update.
  //
  // A change that cannot be written rolls back and sets LastError to
  // ContainerFull (-17, OnDiskFull fires), InUse (-19, another process holds
  // the archive) or DataWrite (-10, any other write error): below, "not
  // written". Inside an update that has failed (not written, or an error
  // raised), every further operation that changes the container (FileOpen
  // included: an opening counts itself) is not written at once, with
  // LastError that failure's code (else DataWrite), and does nothing; reads
  // go on. When the container cannot be read back after a
  // rollback, the object may hold a change that is gone: from then on every
  // change is not written (DataWrite), lookups and listings find nothing,
  // every handle is gone, and only destroying the object is left; the
  // archive itself is as the rollback left it.
  //
  // "The directory's code" is the directory manager's LastError:
  // -17 when no directory page could be added (OnDiskFull fires then), else 0.
  // Results and LastError codes are the numbers of TResultCode. Operations
  // that find nothing leave LastError alone unless said.
  void BeginUpdate();
  // False also without an open update (LastError alone); an update that
  // failed on the way gives false at its outermost Commit, with LastError
  // set back to that failure's code; not written: false.
  bool Commit();
  void Rollback();
  int32_t UpdateDepth() const { return FUpdateDepth; }
  // True inside an update that has failed (its Commit will give false) and
  // once the container is unusable: no change can be written any more.
  bool UpdateFailed() const {
    TGuard Guard(FMutex);
    return FDoomed || FUnusable;
  }
  // Commits what handles wrote (outside an update; inside one it is true and
  // does nothing); false when not written, and once the container could not
  // be read back after a rollback.
  bool FlushAll();
  // Rolls back what a crash left unfinished in the container at FileName;
  // false when there was nothing to do. Raises what a writable open raises.
  static bool Recover(const std::string& FileName, const TContainerSettings& Settings = {});
  // True when a crash left a change unfinished in the container at FileName
  // (a journal no live writer owns), or left a journal that cannot be
  // applied: a read-only open would refuse it.
  static bool NeedsRecovery(const std::string& FileName, const TContainerSettings& Settings = {});
  // The way out of a damaged journal, taken on purpose: the journal is
  // renamed aside (its name is returned; empty when there was none) and
  // the container is left as the interrupted change left it.
  static std::string DiscardJournal(const std::string& FileName, const TContainerSettings& Settings = {});

  // Asks OnPassword, or prompts on the terminal when none is set.
  void AskPassword(const std::string& FileName, std::string& Password, bool& Cancel);

  // Creates the file Name (an existing file or empty folder of that name is
  // deleted first) and returns its record number. Failure: CannotReplace
  // (-16) when Name exists and cannot be deleted (an open file, a folder
  // that holds entries), LastError alone; -1 for an empty or root name or a
  // folder part that names nothing, and when no directory page could be
  // added, each with LastError := the directory's code; not written:
  // LastError's code.
  int32_t FileCreate(const std::string& Name, const std::string& Password, const std::string& Question,
                     const std::string& Answer);
  // Opens the file Name and returns a handle (>= 0). Mode kModeCreate
  // creates it first and passes on FileCreate's failure. Otherwise -1 when
  // Name is no file (missing, a folder, the root), when its own password
  // never passes (AskPassword until it does or is cancelled), or when the
  // opening's access time is not written (LastError set); LastError is left
  // alone in the other cases.
  int32_t FileOpen(const std::string& Name, int32_t Mode, const std::string& Password,
                   const std::string& Question, const std::string& Answer);
  // Unknown handles are ignored. Outside an update, commits what handles
  // wrote; not written: only LastError tells.
  void FileClose(int32_t Handle);
  // Reads up to Count bytes at the handle's position and moves it by the
  // bytes read. Sets LastError to 0 first. 0 for an unknown handle, Count <=
  // 0, a negative position or one at or past the end. A page that cannot be
  // read ends the read early: the bytes before it are returned and LastError
  // holds the page code (-7 .. -13). Raises "TSingleFileSystem.FileRead - no
  // pages were found by UFM." and the page map's texts for a damaged map.
  int32_t FileRead(int32_t Handle, void* Buffer, int32_t Count);
  // Reads up to Count bytes at Offset of an open file without using or
  // moving its position, so several threads may read through one handle.
  // Returns the bytes read (fewer only at the end of the file), or a negative
  // code: UnknownHandle (-6), BadSize (-18) for a negative offset or count, or
  // the page transfer code (-7 .. -13) of a page that cannot be read: a read
  // is never cut short by a failure. LastError is left alone. Raises what
  // FileRead raises for a damaged page map.
  int32_t FileReadAt(int32_t Handle, int64_t Offset, void* Buffer, int32_t Count);
  // Writes Count bytes at the handle's position, growing the file, and
  // returns the bytes written; the position moves by them. Sets LastError to
  // 0 first. 0 for an unknown handle, Count <= 0, or a position that is
  // negative or would pass the int64 range. When pages cannot be added: 0,
  // LastError := the page map's code (-17 fires OnDiskFull). A page that
  // cannot be read or written stops the write short: the bytes before it
  // are kept and returned, LastError holds the page code. Not written: 0,
  // and everything since the last commit is rolled back.
  int32_t FileWrite(int32_t Handle, const void* Buffer, int32_t Count);
  // FileWrite of Count bytes that stands for a sequence of smaller writes
  // ending at GrowEnds (ascending, inside the range written) and then at the
  // range's end: the file's pages are taken as those writes, one after the
  // other, would take them, and the bytes go out in one pass. So a file made
  // in memory first gets the pages that writing it piece by piece gives it.
  int32_t FileWrite(int32_t Handle, const void* Buffer, int32_t Count, const std::vector<int64_t>& GrowEnds);
  // Origin 0 from the start, 1 from the position, 2 from the end; any other
  // origin leaves the position. Returns the new position (not checked
  // against the size; a sum past the int64 range stops at its end), 0 for an
  // unknown handle. Never sets LastError.
  int64_t FileSeek(int32_t Handle, int32_t Origin, int64_t Offset);
  // Sets the file's size (new pages read as zeros) and moves the position
  // there; returns NewSize. UnknownHandle (-6) and BadSize (-18, negative
  // size) leave LastError alone. When pages cannot be added or written:
  // LastError := that code (-17 fires OnDiskFull), everything since the
  // last commit is rolled back, and LastError is returned.
  int64_t FileSetSize(int32_t Handle, int64_t NewSize);
  // Deletes the file or empty folder Name. False, LastError alone, when it
  // does not exist (or is the root), is an open file, or is a folder that
  // holds entries; false when not written.
  bool DeleteFile(const std::string& Name);
  // True when Name is a file or folder (the root is not).
  bool FileExists(const std::string& Name);
  // 0, or -1 when Name is not found (LastError alone) or not written.
  int32_t FileSetAttr(const std::string& Name, int32_t Attributes);
  // Sets LastWriteTime from a local DOS date (high 16 bits) and time. 0, or
  // -1 for an unknown handle or a date or time that does not convert
  // (LastError alone), or when not written.
  int32_t FileSetDate(int32_t Handle, int32_t DosDateTime);
  // Gives the file or folder OldName the path NewName (both resolved
  // from the current folder): its name and its folder change, nothing else
  // (record number, contents, times and attributes stay). One change.
  // Returns 0, or NotFound (-1: OldName, or the root), Exists (-20: NewName
  // names another entry; renaming onto itself, as for a change of case, is
  // allowed), EntryOpen (-21: OldName is an open file), BadName (-22: NewName
  // is empty, a bare separator, or ends in an empty, "." or ".." name),
  // NoFolder (-23: NewName's folder part names no folder), IntoItself (-24:
  // a folder into itself or below itself), all with LastError alone, or
  // when not written LastError's code (the archive is unchanged). Names
  // longer than 259 characters are cut as everywhere.
  int32_t RenameFile(const std::string& OldName, const std::string& NewName);
  // Sets LastWriteTime of the file or folder Name to FileTime (UTC file
  // time, cut to two seconds as the archive keeps times). 0, or -1 when the
  // name is not found (LastError alone) or not written.
  int32_t SetLastWriteTime(const std::string& Name, int64_t FileTime);
  std::string GetCurrentDir();
  // False for an empty path or one that names nothing; a file's path is
  // taken. Never sets LastError.
  bool ChangeDir(const std::string& Path);
  // Creates every missing folder of Path (true when there is none). False
  // for an empty path, and when the last level cannot be made (a name no
  // path could reach, or no directory page could be added), each with
  // LastError := the directory's code; the folders made before stay. Not
  // written: false. Raises "TDIRManager.ForceDirectories - ForceDirectories
  // error!" when a level above the last could not be made.
  bool ForceDirectories(const std::string& Path);
  // Imports the disk files matching SourcePath (folder/mask; "*.*" without a
  // mask) into TargetFolder (made when missing; "" the current folder), each
  // entry one change. Disk names are converted to the code page; a name that
  // may not be stored (sfs/EntryName.h) fails its entry with LastError
  // BadName. Returns how many entries were tried: 0 when the target
  // folder cannot be entered or the source folder is missing. The first
  // entry that fails (not written, or an error raised) stops the import with
  // Abort set and LastError as that failure left it; what was imported
  // before stays.
  int32_t ImportFiles(const std::string& SourcePath, const std::string& TargetFolder, int32_t AttributeMask,
                      bool Recurse, uint8_t Policy, bool AskPassword);

  // For tools: the live entries of a folder (Path resolved
  // from the current folder; "" is the current folder), and one entry's record.
  // Return false when the path does not name a folder (an entry).
  bool ListFolder(const std::string& Path, std::vector<TEntryInfo>& Entries);
  bool GetEntryInfo(const std::string& Path, TEntryInfo& Info);
  // Moves the pages in use down over the free ones, rewrites what names
  // a moved page, lays the space maps out for the extents still needed and
  // cuts the free pages off the end (part files that become empty go). Every
  // file reads, and every name, time and attribute stays, as before. One
  // change, committed when it returns outside an update. Raises
  // "TSingleFileSystem.Compact - ..." on a read-only container, with files
  // open, or when the directory, page maps and space maps disagree (nothing
  // is changed then); transfer failures roll back and raise.
  TCompactResult Compact();
  // Bytes of the page store a compaction would cut off (0 when the
  // space maps are not loaded).
  int64_t ReclaimableBytes();

  // Container passwords. The key under the password never changes
  // here except by AddPassword, so changing a password rewrites only the
  // header's password record. Each raises the invalid-password text of
  // Create for an OldPassword that does not open the container, and the
  // password record's length texts; nothing changes then.
  // Protected container: a record for NewPassword (not empty) over the same key.
  void ChangePassword(const std::string& OldPassword, const std::string& NewPassword, const std::string& Question,
                      const std::string& Answer);
  // Protected container: every page enciphered under its key is deciphered,
  // the record goes. Files with a password of their own keep it.
  void RemovePassword(const std::string& OldPassword);
  // Plain container: a fresh key under NewPassword (not empty); the
  // directory pages and the data pages of files without a password of their
  // own are enciphered.
  void AddPassword(const std::string& NewPassword, const std::string& Question, const std::string& Answer);
  // The question stored with the container's password; empty for none.
  std::string PasswordQuestion() const;

  // The same for record number Index; false when it is no live record.
  // Info.Name is the whole stored name (Path cuts each name to 255).
  bool GetEntryInfoAt(int32_t Index, TEntryInfo& Info);
  // A read-only container opens even when its free-space maps cannot be
  // loaded; this is then their error text (a change raises it), else empty.
  std::string SpaceMapsError() const;

  // Events; empty unless the owner assigns one.
  TImportProgressEvent OnImportProgress;
  TFileProgressEvent OnFileProgress;
  TConfirmOverwriteEvent OnConfirmOverwrite;
  TDiskFullEvent OnDiskFull;
  TPasswordEvent OnPassword;

  int32_t LastError = 0;
  uint8_t ReadOnly = 0;
  uint8_t Exclusive = 0;
  uint8_t Abort = 0;
  std::string FileName;
  uint16_t Mode = 0;
  double ImportDone = 0;
  double ImportTotal = 0;
  std::string CurrentFileName;

  // Internal access for the streams, the checker and tools built into the library.
  TPageFileManager& PageFileManager() { return *FPageFileManager; }
  TDIRManager& DIRManager() { return *FDIRManager; }
  TFreeSpaceManager& FreeSpaceManager() { return *FFreeSpaceManager; }
  TUserFilePageMapManager& PageMapManager() { return *FPageMapManager; }

 private:
  struct TImportEntry;
  class TUpdateScope;
  using TGuard = std::lock_guard<std::recursive_mutex>;

  // The read of FileRead and FileReadAt at Position: bytes read, or a
  // negative code when a page failed (Done then holds what was copied).
  int32_t ReadAtPosition(TUserFileHandle& H, int64_t Position, void* Buffer, int32_t Count, int64_t& Done);

  void EnterUpdate();
  // Ends an operation's part in the transaction: commits at the outermost
  // operation outside an update (unless KeepOpen: a handle write), rolls
  // back when Failed or the pager failed. True when the change stands.
  bool LeaveUpdate(bool Failed, bool KeepOpen);
  // Back to the last commit: the pager's rollback, then every manager and
  // handle reloaded from what the container holds.
  void RollbackToCommit();
  // Commits the pager's transaction; on failure reloads and reports why.
  bool CommitPager();
  // Managers and handles from what the container holds; when it cannot be
  // read, FUnusable instead and every handle goes.
  void ReloadState();
  // True, with LastError set, when a change may not start: the update has
  // failed, or the container is unusable.
  bool RefuseChange();
  void ReportPagerFault(TPagerFault Fault);
  // Raises unless the container is writable and no file is open.
  void RequireQuietWriter(const char* Where);
  // Raises the invalid-password text unless OldPassword opens the container.
  void RequirePassword(const std::string& OldPassword);
  // Reads every page enciphered under the container's key (or that would be)
  // and writes it back with EncryptionType.
  void RewriteEncryption(uint8_t EncryptionType);
  // One change: every such page under Key (Protect) or plain, and the header
  // with Record. Raises; the container is then as before.
  void SwitchEncryption(const std::string& Key, const std::array<uint8_t, 172>& Record, bool Protect);

  TUserFileHandle* FindHandle(int32_t Handle) const;
  // The key and encryption type of a file's data pages.
  const std::string& DataKey(const TUserFileHandle& H, const TDirRecord& Record, uint8_t& EncryptionType) const;
  // Reads a data page of a file; a page that does not carry the file's
  // encryption fails with the decipher code. LastError is set on failure.
  bool ReadDataPage(TPageRecord& Page, int32_t PageNo, const std::string& Key, uint8_t EncryptionType);
  // LastError := Code, and OnDiskFull when the container is full.
  void ReportFailure(int32_t Code);
  bool HasLiveChildren(int32_t Index);
  void ListChildren(int32_t Folder, std::vector<TEntryInfo>& Entries, size_t Limit);
  void ScanFolder(const std::string& Root, const std::string& Relative, const std::string& DiskRelative,
                  const std::string& Mask, int32_t AttributeMask, bool Recurse, std::vector<TImportEntry>& Entries);
  void ImportEntry(const std::string& Folder, const TImportEntry& Entry, uint8_t Policy, bool AskForPassword);

  std::unique_ptr<TPageFileManager> FPageFileManager;
  std::unique_ptr<TDIRManager> FDIRManager;
  std::unique_ptr<TFreeSpaceManager> FFreeSpaceManager;
  std::unique_ptr<TUserFilePageMapManager> FPageMapManager;
  std::unique_ptr<TSortedPtrArray<TUserFileHandle>> FHandles;
  std::unique_ptr<TPageKeyHold> FPageKeyHold;
  const TCodePage* FCodePage = nullptr;
  // A page for reads that take part of one, kept between reads (under FMutex).
  std::unique_ptr<uint8_t[]> FPartialPage;
  std::string FPassword;  // wiped on destruction
  // Every public operation holds it; operations call operations, so it is recursive.
  mutable std::recursive_mutex FMutex;
  bool FUpdateAccessTime = true;
  int32_t FUpdateDepth = 0;    // BeginUpdate nesting
  int32_t FOpDepth = 0;        // operations calling operations
  bool FPendingWrites = false; // handle writes not yet committed
  bool FDoomed = false;        // the open update failed; its Commit rolls back
  int32_t FDoomError = 0;      // LastError of that failure
  bool FUnusable = false;      // not read back after a rollback: the managers may hold what is gone
};

// True when the container at FileName is not encrypted, or Password opens it.
// Errors of opening (missing file, damaged headers) pass on.
bool CheckContainerPassword(const std::string& FileName, const std::string& Password);
// The question stored with the password of the container at FileName,
// read without the password (it is there to help whoever forgot it); empty
// for none or an unprotected container. Errors of opening pass on.
std::string ContainerPasswordQuestion(const std::string& FileName, const TContainerSettings& Settings = {});

}  // namespace sfs
