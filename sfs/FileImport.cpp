#include "sfs/FileImport.h"

#include <cstring>
#include <memory>
#include <utility>

#include "crypto/SecureWipe.h"
#include "platform/FileTime.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/UserFileStream.h"

namespace sfs {

bool StartsLikeCompressedFile(TStream& Disk, int64_t Size) {
  if (Size < kAacsHeaderSize) return false;
  char Head[sizeof kAacsSignature];
  const bool Same =
      Disk.Read(Head, sizeof Head) == static_cast<int32_t>(sizeof Head) && HasAacsSignature(Head, Size);
  Disk.Seek(0, soBeginning);
  return Same;
}

uint8_t ImportMethod(uint8_t Requested, uint8_t DefaultMethod, bool Signature) {
  const uint8_t Effective = Requested != 0 ? Requested : DefaultMethod;
  return Effective == 0 && Signature ? kImportFallbackMethod : Requested;
}

int64_t ImportStream(TSingleFileSystem& System, const std::string& Target, TStream& Disk, uint8_t Method,
                     std::string& Password, const TImportProgress& OnProgress) {
  TSFSFileStream Stream(&System, Target, kModeCreate, Password, {}, {}, Method);
  WipeString(Password);
  Stream.OnProgress = OnProgress;
  Stream.LoadFromStream(Disk);
  return Stream.Inner().Inner().GetSize();
}

void ImportPlain(TSingleFileSystem& System, const std::string& Target, TStream& Disk) {
  TSFSUserFileStream Stream(&System, Target, kModeCreate, "", "", "");
  Stream.CopyFrom(Disk, 0);
}

void ImportStoredBytes(TSingleFileSystem& System, const std::string& Target, const uint8_t* Stored, size_t Size) {
  TSFSUserFileStream Stream(&System, Target, kModeCreate, "", "", "");
  // One write: the pages are found and written in one go.
  if (Size > 0) Stream.WriteBuffer(Stored, static_cast<int32_t>(Size));
}

std::vector<uint8_t> StoredImage(const uint8_t* Bytes, size_t Size, uint8_t Method, uint8_t DefaultMethod) {
  TSFSAdvancedFileStream Packed(std::make_unique<TMemoryStream>(), Method, DefaultMethod, true);
  TMemoryStream Source(std::vector<uint8_t>(Bytes, Bytes + Size));
  Packed.LoadFromStream(Source);
  return std::move(static_cast<TMemoryStream&>(Packed.Inner()).Bytes());
}

void SetImportedFileInfo(TSingleFileSystem& System, const std::string& Target, bool Known, int32_t Attributes,
                         int64_t ModifiedMicros) {
  if (Known) System.FileSetAttr(Target, Attributes);
  const int32_t Handle = System.FileOpen(Target, kModeReadWrite, {}, {}, {});
  if (Handle < 0) return;
  int32_t DosDateTime = 0;
  if (Known && FileTimeToLocalDosDateTime(UnixMicrosToFileTime(ModifiedMicros), DosDateTime))
    System.FileSetDate(Handle, DosDateTime);
  System.FileClose(Handle);
}

}  // namespace sfs
