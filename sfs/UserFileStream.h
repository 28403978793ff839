#pragma once
// The raw stream over one file in a container: every operation goes to the
// container's handle operations, so it sees the stored bytes as they are.

#include <cstdint>
#include <string>

#include "platform/Stream.h"

namespace sfs {

class TSingleFileSystem;

class TSFSUserFileStream final : public TStream {
 public:
  // Opens (Mode 0xFFFF: creates) FileName through System.FileOpen. Raises
  // "TSFSUserFileStream.Create - Single file system = nil!" without a container and
  // "TSFSUserFileStream.Create - unable to open file " + quoted name when the
  // container gives no handle.
  TSFSUserFileStream(TSingleFileSystem* System, const std::string& FileName, uint16_t Mode,
                     const std::string& Password, const std::string& Question, const std::string& Answer);
  // Closes the handle.
  ~TSFSUserFileStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The container's FileReadAt: the handle's position stays; a negative
  // result is its code (a page that cannot be read, ...).
  int32_t ReadAt(int64_t Offset, void* Buffer, int32_t Count) override;
  // Not clamped to the file size.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  // The container's result (new size or a negative code) is not examined; it keeps the code in LastError.
  void SetSize(int64_t NewSize) override;

  TSingleFileSystem* System() const { return FSystem; }
  const std::string& FileName() const { return FFileName; }
  int32_t Handle() const { return FHandle; }

 private:
  TSingleFileSystem* FSystem;
  std::string FFileName;
  int32_t FHandle = -1;
};

}  // namespace sfs
