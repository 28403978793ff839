/*
 * Runs a host file on positional calls: the object holds the handle and its own position, hands
 * that position to each transfer and advances it by the bytes moved. Seek is therefore plain
 * arithmetic, asking the host only for the size when it counts from the end. Read and Write pass
 * through the vector forms, which keep the position up to date for both.
 */
#include "sfs/files/SFSDiskFile.h"

#include <cerrno>

namespace sfs {

TSFSDiskFile::TSFSDiskFile(std::string FileName, bool ReadOnly, bool Exclusive)
    : TSFSAbstractFile(std::move(FileName), ReadOnly, Exclusive) {}

TSFSDiskFile::~TSFSDiskFile() { Close(); }

void TSFSDiskFile::SetExclusive(bool Value) {
  if (Value == Exclusive()) return;
  // Stored before Reopen, because Open picks the sharing mode from the flag.
  TSFSAbstractFile::SetExclusive(Value);
  Reopen();
}

void TSFSDiskFile::SetReadOnly(bool Value) {
  if (Value == ReadOnly()) return;
  TSFSAbstractFile::SetReadOnly(Value);
  Reopen();
}

void TSFSDiskFile::SetSize(int64_t NewSize) {
  // Refused up front, since SetPosition drops the -1 that Seek gives for a negative target.
  if (NewSize < 0) RaiseOSError(EINVAL);
  SetPosition(NewSize);
  if (!FileTruncate(FHandle, NewSize)) RaiseOSError(LastOSError());
}

bool TSFSDiskFile::Open(bool CreateNew) {
  FHandle = FileOpen(FFileName, ReadOnly() ? TFileAccess::Read : TFileAccess::ReadWrite,
                     Exclusive() ? TFileSharing::Exclusive : TFileSharing::Shared,
                     CreateNew ? TFileDisposition::CreateAlways : TFileDisposition::OpenExisting, FRegularOnly);
  FPosition = 0;
  return FHandle != kInvalidHandle;
}

void TSFSDiskFile::Close() {
  if (FHandle != kInvalidHandle) {
    Flush();
    FileClose(FHandle);
  }
  FHandle = kInvalidHandle;
  FPosition = 0;
}

bool TSFSDiskFile::Flush() {
  // A file opened for reading has nothing of ours to write through.
  if (FHandle == kInvalidHandle || ReadOnly()) return FHandle != kInvalidHandle;
  return FileFlush(FHandle);
}

int32_t TSFSDiskFile::Read(void* Buffer, int32_t Count) {
  TIoSlice Slice{Buffer, Count};
  return ReadVector({&Slice, 1});
}

int32_t TSFSDiskFile::Write(const void* Buffer, int32_t Count) {
  if (Count == 0) {
    FileTruncate(FHandle, FPosition);
    return 0;
  }
  TIoSlice Slice{const_cast<void*>(Buffer), Count};
  return WriteVector({&Slice, 1});
}

int64_t TSFSDiskFile::Seek(int64_t Offset, uint16_t Origin) {
  if (FHandle == kInvalidHandle) return -1;
  int64_t Base;
  switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = FPosition; break;
    case soEnd:
      Base = FileSizeOf(FHandle);
      if (Base < 0) return -1;
      break;
    default: return -1;
  }
  int64_t Result;
  // With a size of 100, an offset of -120 from the end gives -20 and is refused before FPosition
  // changes. A target beyond the end is accepted.
  if (__builtin_add_overflow(Base, Offset, &Result) || Result < 0) return -1;
  FPosition = Result;
  return Result;
}

int32_t TSFSDiskFile::ReadVector(std::span<const TIoSlice> Slices) {
  int32_t N = FileReadVectorAt(FHandle, Slices, FPosition);
  // A result of 0 or -1 leaves the position alone, so a retry starts at the same byte.
  if (N > 0) FPosition += N;
  return N;
}

int32_t TSFSDiskFile::WriteVector(std::span<const TIoSlice> Slices) {
  int32_t N = FileWriteVectorAt(FHandle, Slices, FPosition);
  if (N > 0) FPosition += N;
  return N;
}

}  // namespace sfs
