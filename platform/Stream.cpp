#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace sfs {

int64_t TStream::GetSize() {
  int64_t Position = Seek(0, soCurrent);
  int64_t Result = Seek(0, soEnd);
  Seek(Position, soBeginning);
  return Result;
}

int32_t TStream::ReadAt(int64_t Offset, void* Buffer, int32_t Count) {
  Seek(Offset, soBeginning);
  return Read(Buffer, Count);
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) RaiseText(kStreamReadError);
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) RaiseText(kStreamWriteError);
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  constexpr int64_t kChunk = 61440;
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::clamp<int64_t>(Count, 1, kChunk)));
  for (int64_t Left = Count; Left > 0;) {
    int32_t N = static_cast<int32_t>(std::min<int64_t>(Left, kChunk));
    Source.ReadBuffer(Buffer.data(), N);
    WriteBuffer(Buffer.data(), N);
    Left -= N;
  }
  return Count;
}

// ---- TMemoryStream ----

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FBytes.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = NewSize;
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  int64_t Size = static_cast<int64_t>(FBytes.size());
  if (Count <= 0 || FPosition < 0 || FPosition >= Size) return 0;
  int32_t N = static_cast<int32_t>(std::min<int64_t>(Count, Size - FPosition));
  std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int64_t End = FPosition + Count;
  if (End > static_cast<int64_t>(FBytes.size())) FBytes.resize(static_cast<size_t>(End));
  std::memcpy(FBytes.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = static_cast<int64_t>(FBytes.size()) + Offset; break;
    default: break;
  }
  return FPosition;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : FFileName(FileName) {
  int Flags = O_CLOEXEC;
  bool Create = Mode == fmCreate;
  int Access = Create ? 2 : static_cast<int>(Mode & 3);
  Flags |= Access == 0 ? O_RDONLY : Access == 1 ? O_WRONLY : O_RDWR;
  if (Create) Flags |= O_CREAT | O_TRUNC;
  FHandle = ::open(FileName.c_str(), Flags, 0644);
  if (FHandle < 0) {
    int Error = errno;
    RaiseText(std::string(Create ? "Cannot create file " : "Cannot open file ") + QuotedText(FileName) + ". " +
              std::strerror(Error));
  }
  uint32_t Share = Create ? fmShareExclusive : (Mode & 0xF0);
  int Lock = Share == fmShareExclusive ? LOCK_EX : Share == fmShareDenyWrite ? LOCK_SH : 0;
  if (Lock != 0 && ::flock(FHandle, Lock | LOCK_NB) != 0) {
    int Error = errno;
    ::close(FHandle);
    FHandle = -1;
    RaiseText("Cannot open file " + QuotedText(FileName) + ". " + std::strerror(Error));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0) RaiseText(std::string("Stream size error: ") + std::strerror(errno));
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
  if (__builtin_add_overflow(Base, Offset, &Result) || Result < 0) return -1;
  FPosition = Result;
  return Result;
}

}  // namespace sfs
