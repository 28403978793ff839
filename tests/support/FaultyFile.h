#pragma once
// A host file that fails on demand, for showing what I/O errors and a full
// disk do. It wraps any TSFSAbstractFile; files sharing one plan count their
// transfers together, so a multi-part stream can be failed at its Nth call.

#include <cstdint>
#include <memory>

#include "sfs/files/SFSAbstractFile.h"
#include "sfs/files/SFSHugeFile.h"

namespace sfs {

struct TFaultPlan {
  int FailAfter = 0;       // 0: never; N: the Nth transfer (Read, Write, ReadVector, WriteVector) fails
  bool Persistent = false; // after the first fault, every transfer fails
  int64_t RoomLimit = -1;  // >= 0: no file has room beyond this many bytes
  int Calls = 0;           // transfers seen
  int Faults = 0;          // transfers failed
  // Counts one transfer; true when it is to fail.
  bool Trip();
};

// A failing transfer moves half the bytes asked (a short transfer); growing a
// file past RoomLimit moves what fits, and SetSize past it raises the
// system's "no space" error.
class TFaultyFile final : public TSFSAbstractFile {
 public:
  TFaultyFile(std::unique_ptr<TSFSAbstractFile> Target, std::shared_ptr<TFaultPlan> Plan);
  ~TFaultyFile() override = default;

  void SetExclusive(bool Value) override;
  void SetReadOnly(bool Value) override;
  void SetSize(int64_t NewSize) override;
  bool Open(bool CreateNew) override { return FTarget->Open(CreateNew); }
  void Close() override { FTarget->Close(); }
  bool Flush() override { return FTarget->Flush(); }
  void SetRegularOnly() override { FTarget->SetRegularOnly(); }
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override { return FTarget->Seek(Offset, Origin); }
  int32_t ReadVector(std::span<const TIoSlice> Slices) override;
  int32_t WriteVector(std::span<const TIoSlice> Slices) override;

  TSFSAbstractFile& Target() { return *FTarget; }

 private:
  // Bytes a write of Count may move from the current position.
  int64_t Room(int64_t Count);
  std::unique_ptr<TSFSAbstractFile> FTarget;
  std::shared_ptr<TFaultPlan> FPlan;
};

// Part files made as usual, each wrapped in a TFaultyFile sharing Plan.
TPartFileFactory FaultyPartFactory(std::shared_ptr<TFaultPlan> Plan);

}  // namespace sfs
