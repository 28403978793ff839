#pragma once
// The container object: one instance stands for one open container.
// Public interface of the library; no engine header is included from here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/OpenMode.h"

namespace sfs {

class TPageFileManager;
class TDIRManager;
class TFreeSpaceManager;
class TUserFilePageMapManager;
class TSortedPtrArray;
class TPageKeyHold;
struct TUserFileHandle;
struct TDirRecord;
struct TPageRecord;

// Result codes kept in LastError or returned by the file operations.
inline constexpr int32_t kErrUnknownHandle = -6;
inline constexpr int32_t kErrCannotReplace = -16;
inline constexpr int32_t kErrDiskFull = -17;
// Ours: FileSetSize with a negative size changes nothing.
inline constexpr int32_t kErrBadSize = -18;

// Policies of ImportFiles for a name that already exists.
inline constexpr uint8_t kImportOverwrite = 0;
inline constexpr uint8_t kImportSkip = 1;
inline constexpr uint8_t kImportAsk = 2;

// One entry of a folder listing (our own extension for tools).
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
  TSingleFileSystem(const std::string& FileName, uint16_t Mode, const std::string& Password,
                    const std::string& Question, const std::string& Answer, uint8_t DefaultCompression);
  // Flushes the host files and frees everything; writes nothing.
  ~TSingleFileSystem();
  TSingleFileSystem(const TSingleFileSystem&) = delete;
  TSingleFileSystem& operator=(const TSingleFileSystem&) = delete;

  bool Encrypted() const;
  uint8_t DefaultCompression() const;
  void SetDefaultCompression(uint8_t Method);

  // Asks OnPassword, or the terminal prompt stand-in when none is set.
  void AskPassword(const std::string& FileName, std::string& Password, bool& Cancel);

  int32_t FileCreate(const std::string& Name, const std::string& Password, const std::string& Question,
                     const std::string& Answer);
  int32_t FileOpen(const std::string& Name, int32_t Mode, const std::string& Password,
                   const std::string& Question, const std::string& Answer);
  void FileClose(int32_t Handle);
  int32_t FileRead(int32_t Handle, void* Buffer, int32_t Count);
  int32_t FileWrite(int32_t Handle, const void* Buffer, int32_t Count);
  int64_t FileSeek(int32_t Handle, int32_t Origin, int64_t Offset);
  int64_t FileSetSize(int32_t Handle, int64_t NewSize);
  bool DeleteFile(const std::string& Name);
  bool FileExists(const std::string& Name);
  int32_t FileSetAttr(const std::string& Name, int32_t Attributes);
  int32_t FileSetDate(int32_t Handle, int32_t DosDateTime);
  std::string GetCurrentDir();
  bool ChangeDir(const std::string& Path);
  bool ForceDirectories(const std::string& Path);
  int32_t ImportFiles(const std::string& SourcePath, const std::string& TargetFolder, int32_t AttributeMask,
                      bool Recurse, uint8_t Policy, bool AskPassword);

  // Our own extensions for tools: the live entries of a folder (Path resolved
  // from the current folder; "" is the current folder), and one entry's record.
  // Return false when the path does not name a folder (an entry).
  bool ListFolder(const std::string& Path, std::vector<TEntryInfo>& Entries);
  bool GetEntryInfo(const std::string& Path, TEntryInfo& Info);
  // Ours: a read-only container opens even when its free-space maps cannot be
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
  std::unique_ptr<TSortedPtrArray> FHandles;
  std::unique_ptr<TPageKeyHold> FPageKeyHold;
  std::string FPassword;  // wiped on destruction
};

// True when the container at FileName is not encrypted, or Password opens it.
// Errors of opening (missing file, damaged headers) pass on.
bool CheckContainerPassword(const std::string& FileName, const std::string& Password);

}  // namespace sfs
