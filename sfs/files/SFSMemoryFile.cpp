/*
 * Holds a file's contents in a TMemoryStream that exists from a successful Open until Close, so a
 * null FStream is the closed state. SetSize raises an error in that state, while Read, Write and
 * Seek return -1.
 */
#include "sfs/files/SFSMemoryFile.h"

#include <algorithm>
#include <new>

namespace sfs {

TSFSMemoryFile::TSFSMemoryFile(std::string FileName, bool ReadOnly, bool Exclusive)
    : TSFSAbstractFile(std::move(FileName), ReadOnly, Exclusive) {}

TSFSMemoryFile::~TSFSMemoryFile() { Close(); }

void TSFSMemoryFile::SetSize(int64_t NewSize) {
  if (!FStream || NewSize < 0 || NewSize > kMaxMemoryFileSize) RaiseText(kMemorySetSizeError);
  try {
    FStream->SetSize(NewSize);
  } catch (const std::bad_alloc&) {
    RaiseText(kMemorySetSizeError);
  }
}

bool TSFSMemoryFile::Open(bool CreateNew) {
  if (!CreateNew) RaiseText(kMemoryOpenError);
  try {
    // The new stream is built before the old one is released, so a failed allocation leaves any
    // earlier contents in place.
    FStream = std::make_unique<TMemoryStream>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void TSFSMemoryFile::Close() { FStream.reset(); }

int32_t TSFSMemoryFile::Read(void* Buffer, int32_t Count) {
  if (!FStream || Count < 0) return -1;
  return FStream->Read(Buffer, Count);
}

int32_t TSFSMemoryFile::Write(const void* Buffer, int32_t Count) {
  if (!FStream || Count < 0) return -1;
  // With 10 bytes left below the limit, a Count of 100 writes 10, and at the limit 0.
  int64_t Room = kMaxMemoryFileSize - FStream->GetPosition();
  if (Room <= 0) return 0;
  try {
    return FStream->Write(Buffer, static_cast<int32_t>(std::min<int64_t>(Count, Room)));
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int64_t TSFSMemoryFile::Seek(int64_t Offset, uint16_t Origin) {
  if (!FStream) return -1;
  int64_t Base;
  switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = FStream->GetPosition(); break;
    case soEnd: Base = FStream->GetSize(); break;
    default: return -1;
  }
  int64_t Result;
  // The builtin catches sums past int64_t, whose plain addition would be undefined; size 100 with
  // Offset -30 from soEnd gives 70.
  if (__builtin_add_overflow(Base, Offset, &Result) || Result < 0 || Result > kMaxMemoryFileSize) return -1;
  return FStream->Seek(Result, soBeginning);
}

}  // namespace sfs
