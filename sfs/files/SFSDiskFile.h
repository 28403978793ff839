#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// An operating-system file. Access is read-only when ReadOnly, else read and
// write; Exclusive takes an exclusive advisory lock, otherwise a shared one
// (see platform/FileServices.h). The file pointer is kept here, so every
// transfer is a single positional host call.

#include "sfs/files/SFSAbstractFile.h"

namespace sfs {

class TSFSDiskFile final : public TSFSAbstractFile {
 public:
  TSFSDiskFile(std::string FileName, bool ReadOnly, bool Exclusive);
  ~TSFSDiskFile() override;

  // Reopen at the same position when the flag changes.
  void SetExclusive(bool Value) override;
  void SetReadOnly(bool Value) override;

  // Moves to NewSize and sets the end of file there; raises
  // "System error, code N: ..." when the host refuses.
  void SetSize(int64_t NewSize) override;
  // False (Handle invalid) when the file cannot be opened, created or locked,
  // or is a folder. Never raises.
  bool Open(bool CreateNew) override;
  // Flushes, then closes; Handle is invalid afterwards in every case.
  void Close() override;
  // Asks the host to write the data through; false when it fails.
  bool Flush() override;
  void SetRegularOnly() override { FRegularOnly = true; }
  // -1 on a host failure. Write of 0 bytes sets the end of file at the
  // current position and returns 0.
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // -1 (position unchanged) for a negative result, a bad origin or a closed file.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int32_t ReadVector(std::span<const TIoSlice> Slices) override;
  int32_t WriteVector(std::span<const TIoSlice> Slices) override;

  int Handle() const { return FHandle; }

 private:
  int FHandle = kInvalidHandle;
  int64_t FPosition = 0;
  bool FRegularOnly = false;
};

}  // namespace sfs
