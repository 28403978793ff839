/*
 * Puts a container file behind the ordinary stream interface. TSFSFileStream refuses changes in
 * read-only mode and passes the rest to the compressed block stream, which in turn owns the user
 * file stream on the container. The progress handler is handed down again before reading, writing
 * and loading, wrapped so that the caller sees the outer stream as the sender. EntryMatchesFile
 * reads through the same layers to compare an entry with a disk file.
 */
#include "sfs/FileStream.h"

#include <cstring>
#include <vector>

#include "crypto/SecureWipe.h"
#include "platform/Exception.h"
#include "platform/OpenMode.h"
#include "platform/Stream.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/UserFileStream.h"

namespace sfs {

std::unique_ptr<TSFSAdvancedFileStream> CreateAdvancedFileStream(TSingleFileSystem* System, const std::string& FileName,
                                                                 uint16_t Mode, const std::string& Password,
                                                                 const std::string& Question, const std::string& Answer,
                                                                 uint8_t CompressionMethod) {
  if (System == nullptr) RaiseText(kAdvNoSystem);
  auto Inner = std::make_unique<TSFSUserFileStream>(System, FileName, Mode, Password, Question, Answer);
  bool NewFile = Mode == kModeCreate;
  // A short chain is cut on disk unless the container cannot be written.
  bool ReadOnly = System->ReadOnly != 0;
  return std::make_unique<TSFSAdvancedFileStream>(std::move(Inner), CompressionMethod, System->DefaultCompression(),
                                                  NewFile, ReadOnly, FileName);
}

// FPassword is copied before the inner stream is made, so a raise from that step has to wipe the
// copy here and then go on to the caller.
TSFSFileStream::TSFSFileStream(TSingleFileSystem* System, const std::string& FileName, uint16_t Mode,
                               const std::string& Password, const std::string& Question, const std::string& Answer,
                               uint8_t CompressionMethod)
    : FMode(Mode), FFileName(FileName), FPassword(Password), FReadOnly((Mode & kModeAccessMask) == kModeReadOnly) {
  try {
    if (Mode == kModeCreate)
      FInner = CreateAdvancedFileStream(System, FileName, Mode, Password, Question, Answer, CompressionMethod);
    else
      FInner = CreateAdvancedFileStream(System, FileName, Mode, Password, {}, {}, 0);
  } catch (...) {
    // No destructor runs after a failed construction.
    WipeString(FPassword);
    throw;
  }
  CopyProgress();
}

TSFSFileStream::~TSFSFileStream() { WipeString(FPassword); }

// The inner handler captures this. That pointer holds because FInner is owned by this object,
// which can be neither copied nor moved.
void TSFSFileStream::CopyProgress() {
  if (OnProgress)
    FInner->OnProgress = [this](TStream*, double Percent) { OnProgress(this, Percent); };
  else
    FInner->OnProgress = nullptr;
}

int32_t TSFSFileStream::Read(void* Buffer, int32_t Count) {
  CopyProgress();
  return FInner->Read(Buffer, Count);
}

int32_t TSFSFileStream::ReadAt(int64_t Offset, void* Buffer, int32_t Count) {
  return FInner->ReadAt(Offset, Buffer, Count);
}

int32_t TSFSFileStream::Write(const void* Buffer, int32_t Count) {
  if (FReadOnly) RaiseError("TSFSFileStream.Write", "file is in read only mode.");
  CopyProgress();
  return FInner->Write(Buffer, Count);
}

int64_t TSFSFileStream::Seek(int64_t Offset, uint16_t Origin) { return FInner->Seek(Offset, Origin); }

void TSFSFileStream::SetSize(int64_t NewSize) {
  if (FReadOnly) RaiseError("TSFSFileStream.SetSize", "file is in read only mode.");
  FInner->SetSize(NewSize);
}

void TSFSFileStream::LoadFromFile(const std::string& DiskFileName) {
  CopyProgress();
  FInner->LoadFromFile(DiskFileName);
}

void TSFSFileStream::LoadFromStream(TStream& Source) {
  CopyProgress();
  FInner->LoadFromStream(Source);
}

bool EntryMatchesFile(TSingleFileSystem& System, const std::string& Name, const std::string& DiskPath) {
  try {
    // The disk file is opened first, so a missing one ends in the catch below before the entry is
    // opened.
    TFileStream Disk(DiskPath, fmOpenRead | fmShareDenyNone);
    TSFSFileStream Entry(&System, Name, kModeReadOnly, {}, {}, {}, 0);
    // Comparing sizes first avoids reading contents that cannot match.
    if (Entry.GetSize() != Disk.GetSize()) return false;
    std::vector<uint8_t> A(1 << 16);
    std::vector<uint8_t> B(1 << 16);
    for (;;) {
      const int32_t Got = Entry.Read(A.data(), static_cast<int32_t>(A.size()));
      const int32_t Want = Disk.Read(B.data(), static_cast<int32_t>(B.size()));
      // Each side reads up to 65536 bytes. Unequal counts, such as from a read that stopped short,
      // count as a difference.
      if (Got != Want) return false;
      // Two zero counts mean both ended together; two equal negative counts are failed reads and
      // not a match.
      if (Got <= 0) return Got == 0;
      if (std::memcmp(A.data(), B.data(), static_cast<size_t>(Got)) != 0) return false;
    }
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace sfs
