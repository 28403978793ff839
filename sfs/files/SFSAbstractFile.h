#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// A random-access host file: the container's part files are disk files, or
// memory files standing in for them. Positions and sizes are 64-bit, transfer
// counts 32-bit. Transfers report failure by their result, never by raising;
// ReadBuffer / WriteBuffer turn short transfers into errors.

#include <cstdint>
#include <span>
#include <string>

#include "platform/FileServices.h"
#include "platform/Stream.h"

namespace sfs {

inline constexpr const char* kAbstractReadBufferError = "TSFSAbstractFile.ReadBuffer - Stream read error";
inline constexpr const char* kAbstractWriteBufferError = "TSFSAbstractFile.WriteBuffer - Stream write error";
// CopyFrom moves data through one buffer of at most this many bytes.
inline constexpr int64_t kCopyChunkSize = 61440;

class TSFSAbstractFile {
 public:
  // Made closed; Open makes it usable.
  TSFSAbstractFile(std::string FileName, bool ReadOnly, bool Exclusive);
  virtual ~TSFSAbstractFile() = default;
  TSFSAbstractFile(const TSFSAbstractFile&) = delete;
  TSFSAbstractFile& operator=(const TSFSAbstractFile&) = delete;

  // Stores the flag; a disk file reopens in the new mode when it changes.
  virtual void SetExclusive(bool Value);
  virtual void SetReadOnly(bool Value);

  virtual void SetPosition(int64_t Position);  // Seek(Position, soBeginning)
  virtual int64_t GetPosition();               // Seek(0, soCurrent)
  // Seeks to the end and back; the position is left where it was.
  virtual int64_t GetSize();
  // Sets the end of file. Raises when the host cannot.
  virtual void SetSize(int64_t NewSize) = 0;

  // Create new: make the file (emptying an existing one); else open an
  // existing one. True when the file is usable.
  virtual bool Open(bool CreateNew) = 0;
  virtual void Close() = 0;
  // Writes the data through to the device; false when the host reports a
  // failure (the data written since the last good flush may then be lost).
  virtual bool Flush() = 0;
  // Later Opens take only a regular file, not through a link, without
  // waiting on a pipe or device: for files whose name anyone may have taken.
  virtual void SetRegularOnly() {}

  // At the current position: the bytes moved (short at the end), -1 when the
  // host failed. Read / Write of a negative count fail.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Origin: soBeginning, soCurrent, soEnd. Returns the new position, -1 on failure.
  virtual int64_t Seek(int64_t Offset, uint16_t Origin) = 0;

  // Gathered transfers at the current position, as if Read (Write) ran for
  // each slice in turn and stopped at the first short one; empty slices are
  // skipped. Disk files make it one host call.
  virtual int32_t ReadVector(std::span<const TIoSlice> Slices);
  virtual int32_t WriteVector(std::span<const TIoSlice> Slices);

  // Raise kAbstractReadBufferError / kAbstractWriteBufferError when fewer than
  // Count bytes moved (Count 0 does nothing).
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Writes Count bytes read from Source, each at its own position, in chunks
  // of at most kCopyChunkSize. Count 0: all of Source from its start.
  // Returns the count; raises the buffer errors on short transfers.
  int64_t CopyFrom(TSFSAbstractFile& Source, int64_t Count);
  // Close and Open(false) again at the same position.
  void Reopen();

  const std::string& FileName() const { return FFileName; }
  bool ReadOnly() const { return FReadOnly != 0; }
  bool Exclusive() const { return FExclusive != 0; }

 protected:
  std::string FFileName;
  uint8_t FExclusive = 0;
  uint8_t FReadOnly = 0;
};

}  // namespace sfs
