// TFileStream on POSIX files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Stream.h"

namespace sfs {

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : FFileName(FileName) {
  int Flags = O_CLOEXEC;
  // fmCreate is compared as a whole value, before the low two bits are read as access: 0 reads, 1
  // writes, anything else does both.
  bool Create = Mode == fmCreate;
  int Access = Create ? 2 : static_cast<int>(Mode & 3);
  Flags |= Access == 0 ? O_RDONLY : Access == 1 ? O_WRONLY : O_RDWR;
  if (Create) Flags |= O_CREAT | O_TRUNC;
  FHandle = ::open(FileName.c_str(), Flags, 0644);
  if (FHandle < 0) {
    // errno is saved before the message is built, since the string work may change it.
    int Error = errno;
    RaiseText(std::string(Create ? "Cannot create file " : "Cannot open file ") + QuotedText(FileName) + ". " +
              std::strerror(Error));
  }
  uint32_t Share = Create ? fmShareExclusive : (Mode & 0xF0);
  // The share mode becomes an flock lock, which binds only programs that also use flock. LOCK_NB
  // makes a conflict fail at once instead of waiting; other share modes take no lock.
  int Lock = Share == fmShareExclusive ? LOCK_EX : Share == fmShareDenyWrite ? LOCK_SH : 0;
  if (Lock != 0 && ::flock(FHandle, Lock | LOCK_NB) != 0) {
    int Error = errno;
    ::close(FHandle);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    FHandle = -1;
    RaiseText("Cannot open file " + QuotedText(FileName) + ". " + std::strerror(Error));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0) RaiseText(std::string("Stream size error: ") + std::strerror(errno));
  // Shrinking pulls the position back to the new end: at 500, a new size of 200 moves it to 200.
  // Growing leaves it alone.
  if (Seek(0, soCurrent) > NewSize) Seek(NewSize, soBeginning);
}

// Positions are kept here, not in the kernel: a seek or a size costs no
// system call beyond one fstat, which matters when a tree of small files is
// read one after another.
int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::pread(FHandle, static_cast<uint8_t*>(Buffer) + Done, static_cast<size_t>(Count - Done),
                        static_cast<off_t>(FPosition));
    if (N < 0 && errno == EINTR) continue;
    // End of file and errors both end the loop, and the caller sees them as a count below the one
    // asked for.
    if (N <= 0) break;
    Done += static_cast<int32_t>(N);
    FPosition += N;
  }
  return Done;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::pwrite(FHandle, static_cast<const uint8_t*>(Buffer) + Done, static_cast<size_t>(Count - Done),
                         static_cast<off_t>(FPosition));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<int32_t>(N);
    // The position moves only by what was written, so after a short write it stands right behind
    // the last stored byte.
    FPosition += N;
  }
  return Done;
}

int64_t TFileStream::GetSize() {
  struct stat St {};
  return ::fstat(FHandle, &St) == 0 ? static_cast<int64_t>(St.st_size) : -1;
}

int64_t TFileStream::Seek(int64_t Offset, uint16_t Origin) {
  int64_t Base = 0;
  if (Origin == soCurrent) Base = FPosition;
  if (Origin == soEnd) {
    Base = GetSize();
    if (Base < 0) return -1;
  }
  int64_t Result;
  // A failed seek leaves the position as it was: from 4, an offset of -10 gives -6 and is refused.
  // A position past the end is accepted.
  if (__builtin_add_overflow(Base, Offset, &Result) || Result < 0) return -1;
  FPosition = Result;
  return Result;
}

}  // namespace sfs
