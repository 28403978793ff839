/*
 * Builds the common calls of a host file from the virtual Seek, Read, Write, Open and Close of a
 * concrete class. Position and size come from seeks, and slice lists become runs of plain
 * transfers. The checked and copying calls sit on top of those. The state kept here is the name
 * and two mode flags, so an override decides what a changed flag does to an open file.
 */
#include "sfs/files/SFSAbstractFile.h"

#include <algorithm>
#include <vector>

#include "platform/Exception.h"

namespace sfs {

TSFSAbstractFile::TSFSAbstractFile(std::string FileName, bool ReadOnly, bool Exclusive)
    : FFileName(std::move(FileName)), FExclusive(Exclusive ? 1 : 0), FReadOnly(ReadOnly ? 1 : 0) {}

void TSFSAbstractFile::SetExclusive(bool Value) { FExclusive = Value ? 1 : 0; }

void TSFSAbstractFile::SetReadOnly(bool Value) { FReadOnly = Value ? 1 : 0; }

void TSFSAbstractFile::SetPosition(int64_t Position) { Seek(Position, soBeginning); }

int64_t TSFSAbstractFile::GetPosition() { return Seek(0, soCurrent); }

int64_t TSFSAbstractFile::GetSize() {
  int64_t Position = Seek(0, soCurrent);
  int64_t Result = Seek(0, soEnd);
  Seek(Position, soBeginning);
  return Result;
}

int32_t TSFSAbstractFile::ReadVector(std::span<const TIoSlice> Slices) {
  int64_t Done = 0;
  for (const TIoSlice& S : Slices) {
    if (S.Size == 0) continue;
    int32_t N = Read(S.Data, S.Size);
    // Bytes already moved win over a later failure: 100 bytes done before a failing slice give
    // 100, and -1 means nothing moved.
    if (N < 0) return Done > 0 ? static_cast<int32_t>(Done) : -1;
    Done += N;
    if (N < S.Size) break;
  }
  return static_cast<int32_t>(Done);
}

int32_t TSFSAbstractFile::WriteVector(std::span<const TIoSlice> Slices) {
  int64_t Done = 0;
  for (const TIoSlice& S : Slices) {
    if (S.Size == 0) continue;  // a zero-count Write would truncate a disk file
    int32_t N = Write(S.Data, S.Size);
    if (N < 0) return Done > 0 ? static_cast<int32_t>(Done) : -1;
    Done += N;
    if (N < S.Size) break;
  }
  return static_cast<int32_t>(Done);
}

void TSFSAbstractFile::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) RaiseText(kAbstractReadBufferError);
}

void TSFSAbstractFile::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) RaiseText(kAbstractWriteBufferError);
}

int64_t TSFSAbstractFile::CopyFrom(TSFSAbstractFile& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  if (Count <= 0) return Count;
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::min(Count, kCopyChunkSize)));
  for (int64_t Left = Count; Left > 0;) {
    // A Count of 100000 goes as 61440 and then 38560 bytes, so the last chunk never reads past
    // Count.
    int32_t N = static_cast<int32_t>(std::min<int64_t>(Left, kCopyChunkSize));
    Source.ReadBuffer(Buffer.data(), N);
    WriteBuffer(Buffer.data(), N);
    Left -= N;
  }
  return Count;
}

void TSFSAbstractFile::Reopen() {
  // Taken before Close, because a disk file sets its position to 0 there.
  int64_t Position = GetPosition();
  Close();
  Open(false);
  SetPosition(Position);
}

}  // namespace sfs
