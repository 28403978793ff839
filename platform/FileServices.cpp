/*
 * Wraps POSIX descriptors for opening with locks, transfers at explicit offsets, resizing and
 * deleting. Single-buffer reads and writes become a one-slice vector, so all transfers share one
 * loop that deals with interruptions and partial results. Offsets are passed with each call, so
 * the descriptor's own file position is neither used nor moved. Most failures are reported by
 * return value with the reason in errno, which LastOSError reads and RaiseOSError turns into an
 * exception.
 */
#include "platform/FileServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Exception.h"

namespace sfs {
namespace {

constexpr size_t kMaxSlices = kMaxIoSlices;  // well below IOV_MAX

// Moves Slices at Offset, retrying after interruptions and partial transfers.
template <typename TCall>
int32_t TransferVector(int Handle, std::span<const TIoSlice> Slices, int64_t Offset, TCall Call) {
  // The slice limit also guards the fixed array below. errno is set by hand because no system call
  // has failed here.
  if (Handle < 0 || Offset < 0 || Slices.size() > kMaxSlices) {
    errno = EINVAL;
    return -1;
  }
  iovec Vec[kMaxSlices];
  int Count = 0;
  int64_t Total = 0;
  for (const TIoSlice& S : Slices) {
    if (S.Size < 0) {
      errno = EINVAL;
      return -1;
    }
    // Empty slices are left out; when nothing remains, the result is 0 without a system call.
    if (S.Size == 0) continue;
    Vec[Count].iov_base = S.Data;
    Vec[Count].iov_len = static_cast<size_t>(S.Size);
    ++Count;
    Total += S.Size;
  }
  // The result is an int32_t, so a larger total is refused before any byte moves.
  if (Total > INT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  int64_t Done = 0;
  int First = 0;
  while (First < Count) {
    ssize_t N = Call(Handle, Vec + First, Count - First, static_cast<off_t>(Offset + Done));
    if (N < 0 && errno == EINTR) continue;
    // An error after some progress returns the bytes already moved; -1 means that nothing was
    // transferred.
    if (N < 0) return Done > 0 ? static_cast<int32_t>(Done) : -1;
    if (N == 0) break;  // end of file (reads) or no progress
    Done += N;
    // Drop what moved from the front of the slice list.
    while (First < Count && N >= static_cast<ssize_t>(Vec[First].iov_len)) {
      N -= static_cast<ssize_t>(Vec[First].iov_len);
      ++First;
    }
    // With slices of 100 and 50 bytes, a transfer of 120 drops the first and leaves N at 20; the
    // second then starts 20 bytes further on with 30 left.
    if (First < Count && N > 0) {
      Vec[First].iov_base = static_cast<uint8_t*>(Vec[First].iov_base) + N;
      Vec[First].iov_len -= static_cast<size_t>(N);
    }
  }
  return static_cast<int32_t>(Done);
}

}  // namespace

// The order matters: open, check the file type, take the lock, and only then empty the file. Each
// failure after the open goes through Fail, so no descriptor or lock is left behind.
int FileOpen(const std::string& Path, TFileAccess Access, TFileSharing Sharing, TFileDisposition Disposition,
             bool RegularOnly) {
  int Flags = O_CLOEXEC;
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting for the other end of a pipe.
  if (RegularOnly) Flags |= O_NOFOLLOW | O_NONBLOCK;
  Flags |= Access == TFileAccess::Read ? O_RDONLY : Access == TFileAccess::Write ? O_WRONLY : O_RDWR;
  // Never O_TRUNC here: an exclusive holder's file must not be emptied before we own the lock.
  if (Disposition == TFileDisposition::CreateAlways) Flags |= O_CREAT;
  int Handle;
  do {
    Handle = ::open(Path.c_str(), Flags, 0644);
  } while (Handle < 0 && errno == EINTR);
  if (Handle < 0) return kInvalidHandle;
  auto Fail = [&](int Error) {
    ::close(Handle);
    // Set after close, which may overwrite errno itself.
    errno = Error;
    return kInvalidHandle;
  };
  struct stat St;
  if (::fstat(Handle, &St) != 0) return Fail(errno);
  if (S_ISDIR(St.st_mode)) return Fail(EISDIR);
  if (RegularOnly) {
    if (!S_ISREG(St.st_mode)) return Fail(EINVAL);
    // Regular files ignore it, but later transfers should not see it.
    if (::fcntl(Handle, F_SETFL, ::fcntl(Handle, F_GETFL) & ~O_NONBLOCK) != 0) return Fail(errno);
  }
  // A lock is taken in either case; a shared one still conflicts with an exclusive holder. LOCK_NB
  // reports the conflict at once.
  int Lock = (Sharing == TFileSharing::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  if (::flock(Handle, Lock) != 0) return Fail(errno);
  if (Disposition == TFileDisposition::CreateAlways && St.st_size != 0) {
    // ftruncate needs a descriptor open for writing, so with read access the file is emptied
    // through its path.
    int Result = Access == TFileAccess::Read ? ::truncate(Path.c_str(), 0) : ::ftruncate(Handle, 0);
    if (Result != 0) return Fail(errno);
  }
  return Handle;
}

int32_t FileReadAt(int Handle, void* Buffer, int32_t Count, int64_t Offset) {
  TIoSlice Slice{Buffer, Count};
  return FileReadVectorAt(Handle, {&Slice, 1}, Offset);
}

int32_t FileWriteAt(int Handle, const void* Buffer, int32_t Count, int64_t Offset) {
  // TIoSlice serves both directions and holds a plain pointer; pwritev only reads from it, so the
  // cast does not lead to a change of Buffer.
  TIoSlice Slice{const_cast<void*>(Buffer), Count};
  return FileWriteVectorAt(Handle, {&Slice, 1}, Offset);
}

int32_t FileReadVectorAt(int Handle, std::span<const TIoSlice> Slices, int64_t Offset) {
  return TransferVector(Handle, Slices, Offset,
                        [](int H, const iovec* V, int N, off_t O) { return ::preadv(H, V, N, O); });
}

int32_t FileWriteVectorAt(int Handle, std::span<const TIoSlice> Slices, int64_t Offset) {
  return TransferVector(Handle, Slices, Offset,
                        [](int H, const iovec* V, int N, off_t O) { return ::pwritev(H, V, N, O); });
}

int64_t FileSizeOf(int Handle) {
  struct stat St;
  if (Handle < 0 || ::fstat(Handle, &St) != 0) return -1;
  return static_cast<int64_t>(St.st_size);
}

bool FileTruncate(int Handle, int64_t Size) {
  if (Size < 0) {
    errno = EINVAL;
    return false;
  }
  int Result;
  do {
    Result = ::ftruncate(Handle, static_cast<off_t>(Size));
  } while (Result != 0 && errno == EINTR);
  return Result == 0;
}

// fdatasync also writes metadata needed to read the data back, such as a new size, but may leave
// out timestamps.
bool FileFlush(int Handle) { return ::fdatasync(Handle) == 0; }

void FileClose(int Handle) {
  // Negative handles are ignored, so the result of a failed open may be passed on.
  if (Handle >= 0) ::close(Handle);
}

bool FileDelete(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

// The slash stays with the folder: "/a/b.sfs" gives "/a/", and adding ExtractFileName restores the
// path. Without a slash the result is empty.
std::string ExtractFilePath(const std::string& Path) {
  size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

std::string ExtractFileName(const std::string& Path) {
  size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// Call it right after the failure, before another library call can change errno.
int LastOSError() { return errno; }

void RaiseOSError(int Code) {
  RaiseText("System error, code " + std::to_string(Code) + ": " + std::strerror(Code));
}

}  // namespace sfs
