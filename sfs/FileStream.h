#pragma once
// The stream over a file in a container that callers use: every byte passes
// through the compressed block layer (a pass-through for plain files).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Stream.h"

namespace sfs {

class TSingleFileSystem;
class TSFSAdvancedFileStream;

class TSFSFileStream final : public TStream {
 public:
  using TProgressEvent = std::function<void(TStream* Sender, double Percent)>;

  // Mode 0xFFFF creates FileName (with its own password when Password is not
  // empty) using CompressionMethod, 0 meaning the container's default; other
  // modes open it, and the method comes from the stored file. Raises
  // "TSFSAdvancedFileStream.Create - SingleFileSystem = nil." without a
  // container and the inner streams' errors ("TSFSUserFileStream.Create -
  // unable to open file ...").
  TSFSFileStream(TSingleFileSystem* System, const std::string& FileName, uint16_t Mode, const std::string& Password,
                 const std::string& Question, const std::string& Answer, uint8_t CompressionMethod);
  // Closes the container file.
  ~TSFSFileStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  // The compressed block layer's ReadAt: no progress, the position stays.
  int32_t ReadAt(int64_t Offset, void* Buffer, int32_t Count) override;
  // Raises "TSFSFileStream.Write - file is in read only mode." for mode access 0.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  // Raises "TSFSFileStream.SetSize - file is in read only mode." for mode access 0.
  void SetSize(int64_t NewSize) override;
  // Replaces the whole contents with those of a disk file.
  void LoadFromFile(const std::string& DiskFileName);
  // Replaces the whole contents with those of Source, from its start.
  void LoadFromStream(TStream& Source);

  // May be assigned at any time; copied into the inner stream before every
  // operation that reports progress.
  TProgressEvent OnProgress;

  bool ReadOnly() const { return FReadOnly; }
  uint16_t Mode() const { return FMode; }
  const std::string& FileName() const { return FFileName; }
  TSFSAdvancedFileStream& Inner() { return *FInner; }

 private:
  void CopyProgress();

  std::unique_ptr<TSFSAdvancedFileStream> FInner;
  uint16_t FMode;
  std::string FFileName;
  std::string FPassword;  // wiped on destruction
  bool FReadOnly;
};

// The compressed block stream over a container file, made the way the file
// stream makes it (System may not be null: raises the nil-container text).
std::unique_ptr<TSFSAdvancedFileStream> CreateAdvancedFileStream(TSingleFileSystem* System, const std::string& FileName,
                                                                 uint16_t Mode, const std::string& Password,
                                                                 const std::string& Question, const std::string& Answer,
                                                                 uint8_t CompressionMethod);

// True when the container file Name reads back byte for byte as the disk
// file DiskPath (a file with a password of its own never does). Never raises.
bool EntryMatchesFile(TSingleFileSystem& System, const std::string& Name, const std::string& DiskPath);

}  // namespace sfs
