#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// One logical byte stream stored in a chain of part files. Every part starts
// with a part header (PartHeader.h); part 0 may carry a prefix in front of it.
// Part k >= 1 is named after the container path with a decimal number
// appended; each header records the next part's name (no folder), and opening
// follows those names in part 0's folder. Every part but the last is exactly
// MaxPartSize bytes long.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sfs/files/PartHeader.h"
#include "platform/Volume.h"
#include "sfs/files/SFSAbstractFile.h"
#include "sfs/files/Env.h"

namespace sfs {

inline constexpr const char* kPartSizeTooSmall = "File part size is too small. Minimal part size is ";
inline constexpr const char* kHugeAlreadyOpen = "TSFSHugeFile.InternalOpen - File is already open.";
inline constexpr const char* kHugeNotClosed = "TSFSHugeFile.InternalOpen - File was not closed.";
inline constexpr const char* kHugeNoPartsToDelete = "TSFSHugeFile.DeleteLastPartFile - No parts to delete.";
inline constexpr const char* kHugeSeekNegative = "TSFSHugeFile.Seek - Offset < 0 from file beginning.";
inline constexpr const char* kHugeReadError = "TSFSHugeFile.Read - Stream read error.";
inline constexpr const char* kHugeReadBufferError = "TSFSHugeFile.ReadBuffer - Stream read error";
inline constexpr const char* kHugeWriteBufferError = "TSFSHugeFile.WriteBuffer - Stream write error";
inline constexpr const char* kHugeSetSizeNegative = "TSFSHugeFile.SetSize - Size < 0.";
inline constexpr const char* kHugeSetSizeReadOnly = "TSFSHugeFile.SetSize - File is read-only.";
inline constexpr const char* kHugeTooManyParts = "TSFSHugeFile.AddPartFile - Too many part files.";

// A chain never grows beyond this many parts, and opening follows no more.
inline constexpr size_t kMaxPartCount = 65536;

// A size that GetMaxPartSize gives as "no limit known" (0 or less) becomes this.
inline constexpr int64_t kDefaultMaxPartSize = 2147483647;
// The prefix scan reads part 0 in chunks of this many bytes; a header split
// across two chunks is not found.
inline constexpr int32_t kPartScanChunkSize = 65535;
// A candidate is confirmed by the part header and the container signature after it.
inline constexpr int32_t kPartScanConfirmSize = 288;
// The scan looks for a prefix below 2 GiB only.
inline constexpr int64_t kPartScanLimit = 0x7FFFFFFF;

// Makes a closed part object for Path. Memory: a memory file (memory mode);
// otherwise a file on disk. The default makes TSFSMemoryFile / TSFSDiskFile.
using TPartFileFactory =
    std::function<std::unique_ptr<TSFSAbstractFile>(const std::string& Path, bool ReadOnly, bool Exclusive, bool Memory)>;
std::unique_ptr<TSFSAbstractFile> DefaultPartFile(const std::string& Path, bool ReadOnly, bool Exclusive, bool Memory);

// Largest part size for a volume by its file-system name (Volume.h): "FAT32"
// 4294967295 from version 5 on, else 2147483647; "NTFS" 0x7FFFFFFFFFFFFFFE;
// "FAT16" 2147483647; "CDFS" 0; "FS_UDF" FreeSpace; "FAT" 1457664 on the
// roots "A:\" and "B:\", else 2147483647; anything else 0.
int64_t MaxPartSizeForFileSystem(const std::string& Name, const std::string& Root, TOsGeneration Generation,
                                 int64_t FreeSpace);

// The largest part size on the volume holding Path (0 or less: no limit known).
// Raises "Can't Identify OS version" for an unknown system version.
int64_t GetMaxPartSize(const std::string& Path);

class TSFSHugeFile {
 public:
  // MaxPartSize -1 asks GetMaxPartSize(FileName), and 0 or less from it
  // becomes kDefaultMaxPartSize. Raises kPartSizeTooSmall + "380" below
  // kMinPartSize. Made closed.
  // Env removes and tests part files (null: the disk).
  TSFSHugeFile(std::string FileName, bool ReadOnly, bool Exclusive, bool UseMemory, int64_t MaxPartSize,
               TPartFileFactory Factory = DefaultPartFile, TEnv* Env = nullptr);
  // Frees every part, memory parts too.
  ~TSFSHugeFile();
  TSFSHugeFile(const TSFSHugeFile&) = delete;
  TSFSHugeFile& operator=(const TSFSHugeFile&) = delete;

  // CreateNew: deletes the old chain and makes part 0 (true when it could be
  // created). Otherwise opens the chain; true when it is whole, or when
  // AcceptPartial and at least part 0 opened (the stream then ends with the
  // last good part). A chain is cut at a part that is missing, lacks the
  // signature, is shorter than MaxPartSize but names a successor, or names a
  // successor that is unsafe (see IsSafePartName) or already in the chain.
  // Raises kHugeAlreadyOpen when open, kHugeNotClosed when parts are left.
  bool Open(bool CreateNew, bool AcceptPartial);
  // Frees the parts (kept in memory mode for a later Open).
  void Close();

  // Position beyond Size raises kHugeReadError (a negative one too).
  // Returns the bytes read: short at the logical end or when a part fails.
  int32_t Read(void* Buffer, int32_t Count);
  // Extends the stream first when Position is beyond Size; adds parts as
  // needed. Returns the bytes written: short when a part fails or cannot be
  // added; 0 when ReadOnly or Position is negative.
  int32_t Write(const void* Buffer, int32_t Count);
  // As Read / Write over several slices; one host call per part touched.
  int32_t ReadVector(std::span<const TIoSlice> Slices);
  int32_t WriteVector(std::span<const TIoSlice> Slices);
  // Raise kHugeReadBufferError / kHugeWriteBufferError on a short transfer.
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);

  // Origin 0 with a negative offset raises kHugeSeekNegative. Returns Position.
  int64_t Seek(int64_t Offset, uint16_t Origin);
  void SetPosition(int64_t Position) { Seek(Position, soBeginning); }
  int64_t GetPosition() { return Seek(0, soCurrent); }
  // Grows (adding full parts) or cuts (deleting part files) the stream;
  // Position becomes NewSize. Raises kHugeSetSizeNegative, kHugeSetSizeReadOnly,
  // kHugeTooManyParts, kHugeWriteBufferError (a part could not be added or a
  // part header rewritten) and the host errors of the parts.
  void SetSize(int64_t NewSize);
  int64_t GetSize() const { return FSize; }
  // Flushes every part (all of them, also after a failure); false when any failed.
  bool FlushAll();

  // Appends a part created new and links it from the previous one. False when
  // the file cannot be created or its header written (a closed or partial
  // part object then stays in Parts), or when the chain already has
  // kMaxPartCount parts (nothing is appended then).
  bool AddPartFile();
  // Frees the last part, deletes its file (unless in memory) and clears the
  // new last part's next name. Raises kHugeNoPartsToDelete with one part or none.
  void DeleteLastPartFile();

  const std::string& FileName() const { return FFileName; }
  bool ReadOnly() const { return FReadOnly != 0; }
  bool Exclusive() const { return FExclusive != 0; }
  bool UseMemory() const { return FUseMemory != 0; }
  bool IsOpen() const { return FIsOpen != 0; }
  int64_t MaxPartSize() const { return FMaxPartSize; }
  int64_t PartDataSize() const { return FPartDataSize; }
  int64_t Prefix() const { return FPrefix; }
  size_t PartCount() const { return FParts.size(); }
  TSFSAbstractFile& Part(size_t Index) { return *FParts.at(Index); }
  // Where part Index keeps its part header (after the prefix in the first file).
  int64_t HeaderPosition(size_t Index) const { return Index == 0 ? FPrefix : 0; }
  // The names SetSize(NewSize) would give the parts it adds, in order.
  std::vector<std::string> PlannedPartNames(int64_t NewSize) const;

 private:
  struct TLocation {
    size_t Index;
    int64_t FilePosition;  // in the part file
    int64_t Room;          // data bytes left in that part from there
  };
  TLocation Locate(int64_t Position) const;
  std::string NumberedPartName(size_t Index, const std::vector<std::string>& Taken = {}) const;
  bool InternalOpen(bool CreateNew, bool AcceptPartial);
  bool OpenPartFiles();
  bool OpenPart(const std::string& Path);
  void FindPartHeader();
  bool DeletePartFiles();
  bool RewriteHeader(size_t Index, std::string_view NextName);

  std::string FFileName;
  uint8_t FExclusive = 0;
  uint8_t FReadOnly = 0;
  uint8_t FUseMemory = 0;
  int64_t FPosition = 0;
  int64_t FSize = 0;
  int64_t FMaxPartSize = 0;
  int64_t FPartDataSize = 0;
  std::vector<std::unique_ptr<TSFSAbstractFile>> FParts;
  uint8_t FIsOpen = 0;
  int64_t FPrefix = 0;
  TPartFileFactory FFactory;
  TEnv* FEnv;
};

}  // namespace sfs
