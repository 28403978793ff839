/*
 * Passes file calls on to a wrapped file and shortens transfers on command. Reads and writes ask
 * the shared plan whether to fail, and writes are also held to the room left. What remains of the
 * request goes to the wrapped file, so the caller sees a short count.
 */
#include "support/FaultyFile.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sfs {
namespace {

// The first Limit bytes of Slices.
std::vector<TIoSlice> CutSlices(std::span<const TIoSlice> Slices, int64_t Limit) {
  // With slices of 10 and 20 bytes and a Limit of 15, the result is slices of 10 and 5 bytes that
  // point into the same buffers.
  std::vector<TIoSlice> Out;
  for (const TIoSlice& S : Slices) {
    if (Limit <= 0) break;
    int32_t N = static_cast<int32_t>(std::min<int64_t>(S.Size, Limit));
    Out.push_back({S.Data, N});
    Limit -= N;
  }
  return Out;
}

int64_t Total(std::span<const TIoSlice> Slices) {
  int64_t T = 0;
  for (const TIoSlice& S : Slices) T += S.Size;
  return T;
}

}  // namespace

bool TFaultPlan::Trip() {
  // Counted even when no fault is planned, so that FailAfter can later be set relative to Calls.
  ++Calls;
  bool Fail = FailAfter > 0 && (Calls == FailAfter || (Persistent && Calls > FailAfter));
  if (Fail) ++Faults;
  return Fail;
}

// The base class is initialised first, while Target still owns the file; only then is the pointer
// moved into FTarget.
TFaultyFile::TFaultyFile(std::unique_ptr<TSFSAbstractFile> Target, std::shared_ptr<TFaultPlan> Plan)
    : TSFSAbstractFile(Target->FileName(), Target->ReadOnly(), Target->Exclusive()),
      FTarget(std::move(Target)),
      FPlan(std::move(Plan)) {}

void TFaultyFile::SetExclusive(bool Value) {
  TSFSAbstractFile::SetExclusive(Value);
  FTarget->SetExclusive(Value);
}

void TFaultyFile::SetReadOnly(bool Value) {
  TSFSAbstractFile::SetReadOnly(Value);
  FTarget->SetReadOnly(Value);
}

void TFaultyFile::SetSize(int64_t NewSize) {
  if (FPlan->RoomLimit >= 0 && NewSize > FPlan->RoomLimit) RaiseOSError(ENOSPC);
  FTarget->SetSize(NewSize);
}

int64_t TFaultyFile::Room(int64_t Count) {
  if (FPlan->RoomLimit < 0) return Count;
  // The clamp gives 0 once the position is past the limit; with a limit of 100, position 90 and
  // Count 30 it gives 10.
  return std::clamp<int64_t>(FPlan->RoomLimit - FTarget->GetPosition(), 0, Count);
}

int32_t TFaultyFile::Read(void* Buffer, int32_t Count) {
  if (FPlan->Trip()) return FTarget->Read(Buffer, Count / 2);
  return FTarget->Read(Buffer, Count);
}

int32_t TFaultyFile::Write(const void* Buffer, int32_t Count) {
  int64_t Allowed = Room(Count);
  if (FPlan->Trip()) Allowed = std::min<int64_t>(Allowed, Count / 2);
  if (Count > 0 && Allowed == 0) return 0;  // a zero-count Write would truncate
  return FTarget->Write(Buffer, static_cast<int32_t>(Allowed));
}

int32_t TFaultyFile::ReadVector(std::span<const TIoSlice> Slices) {
  int64_t Want = Total(Slices);
  if (FPlan->Trip()) Want /= 2;
  std::vector<TIoSlice> Cut = CutSlices(Slices, Want);
  return Cut.empty() ? 0 : FTarget->ReadVector(Cut);
}

int32_t TFaultyFile::WriteVector(std::span<const TIoSlice> Slices) {
  int64_t Allowed = Room(Total(Slices));
  if (FPlan->Trip()) Allowed = std::min(Allowed, Total(Slices) / 2);
  std::vector<TIoSlice> Cut = CutSlices(Slices, Allowed);
  return Cut.empty() ? 0 : FTarget->WriteVector(Cut);
}

TPartFileFactory FaultyPartFactory(std::shared_ptr<TFaultPlan> Plan) {
  return [Plan](const std::string& Path, bool ReadOnly, bool Exclusive, bool Memory) {
    return std::unique_ptr<TSFSAbstractFile>(
        std::make_unique<TFaultyFile>(DefaultPartFile(Path, ReadOnly, Exclusive, Memory), Plan));
  };
}

}  // namespace sfs
