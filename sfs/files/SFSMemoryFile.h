#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// A growable block of memory standing in for a host file. It can only be
// created empty; the multi-part file fills it from disk. Its positions and
// sizes stay below 2 GiB (kMaxMemoryFileSize).

#include <memory>

#include "sfs/files/SFSAbstractFile.h"

namespace sfs {

inline constexpr const char* kMemoryOpenError =
    "TSFSMemoryFile.Open - File cannot be open, only creation is available.";
inline constexpr const char* kMemorySetSizeError = "TSFSMemoryFile.SetSize - Size is out of range.";
inline constexpr int64_t kMaxMemoryFileSize = 0x7FFFFFFF;

class TSFSMemoryFile final : public TSFSAbstractFile {
 public:
  TSFSMemoryFile(std::string FileName, bool ReadOnly, bool Exclusive);
  ~TSFSMemoryFile() override;

  // Raises kMemorySetSizeError outside 0..kMaxMemoryFileSize or when closed.
  void SetSize(int64_t NewSize) override;
  // CreateNew: a new empty stream, true (false when it cannot be made).
  // Otherwise raises kMemoryOpenError.
  bool Open(bool CreateNew) override;
  void Close() override;  // frees the stream
  bool Flush() override { return true; }
  // -1 when closed. Writes stop short at kMaxMemoryFileSize; a count of 0
  // changes nothing.
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // -1 when closed, for a bad origin or a result outside 0..kMaxMemoryFileSize.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;

  // The bytes held; null when closed.
  TMemoryStream* Stream() { return FStream.get(); }

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

}  // namespace sfs
