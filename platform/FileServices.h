#pragma once
// Host file services: open or create with access, sharing and disposition,
// positional (64-bit) transfers, truncate, flush, close, delete.
//
// Sharing is advisory, through flock on the open file:
//   Exclusive -> LOCK_EX | LOCK_NB: fails while anyone else holds the file;
//   Shared    -> LOCK_SH | LOCK_NB: fails only while someone holds it exclusively.
// Programs that do not take locks are not kept out.
//
// Transfers never move a file pointer: callers keep their own positions. A
// transfer of several slices is one system call where the kernel allows.
// Folder tests (file vs folder) are DiskFileExists / DiskFolderExists of
// platform/DiskFolder.h.

#include <cstdint>
#include <span>
#include <string>

namespace sfs {

inline constexpr int kInvalidHandle = -1;
// Most slices one gathered transfer takes.
inline constexpr size_t kMaxIoSlices = 256;

enum class TFileAccess : uint8_t { Read, Write, ReadWrite };
enum class TFileSharing : uint8_t { Exclusive, Shared };
enum class TFileDisposition : uint8_t {
  CreateAlways,  // make the file, emptying an existing one (only once the lock is held)
  OpenExisting,  // fail when there is no such file
};

// One piece of a gathered transfer. Writes never change Data.
struct TIoSlice {
  void* Data = nullptr;
  int32_t Size = 0;
};

// Returns a handle, or kInvalidHandle (errno set) when the file cannot be
// opened or created, is a folder, or cannot be locked as the sharing asks.
// RegularOnly: only a regular file, never through a link, and without
// waiting (a pipe or device of that name is refused with EINVAL at once).
int FileOpen(const std::string& Path, TFileAccess Access, TFileSharing Sharing, TFileDisposition Disposition,
             bool RegularOnly = false);

// Transfers at Offset. Return the bytes moved: fewer than asked at the end of
// the file or after a failure part-way, -1 when nothing moved because of a
// failure (bad handle, I/O error, negative offset or count).
int32_t FileReadAt(int Handle, void* Buffer, int32_t Count, int64_t Offset);
int32_t FileWriteAt(int Handle, const void* Buffer, int32_t Count, int64_t Offset);
int32_t FileReadVectorAt(int Handle, std::span<const TIoSlice> Slices, int64_t Offset);
int32_t FileWriteVectorAt(int Handle, std::span<const TIoSlice> Slices, int64_t Offset);

// Size in bytes, -1 on failure.
int64_t FileSizeOf(int Handle);
// Sets the end of file (truncating or extending with zeros). False on failure.
bool FileTruncate(int Handle, int64_t Size);
// Writes the file's data through to the device. False on failure.
bool FileFlush(int Handle);
// Closes (and unlocks) the handle; kInvalidHandle is ignored.
void FileClose(int Handle);
// Removes the file. False when it cannot be removed.
bool FileDelete(const std::string& Path);

// The folder part of Path with its trailing "/" ("" when there is none) and
// the name part.
std::string ExtractFilePath(const std::string& Path);
std::string ExtractFileName(const std::string& Path);

// The calling thread's last system error code.
int LastOSError();
// Raises Exception "System error, code N: <text of the code>".
[[noreturn]] void RaiseOSError(int Code);

}  // namespace sfs
