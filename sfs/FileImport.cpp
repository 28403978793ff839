/*
 * Carries one disk file into a container and works out which stored bytes and pages it takes.
 * ImportStream and ImportPlain write through streams on the container, while StoredImage builds
 * the bytes in memory and ImportStoredBytes puts them in with one write. StoredWriteEnds ties the
 * two routes together: it lists where the streamed writes would have ended, so the pages come out
 * alike. SetImportedFileInfo has to come last, because writing to an entry sets its time.
 */
#include "sfs/FileImport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/SecureWipe.h"
#include "platform/Exception.h"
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
  // With a signature, Requested 0 and DefaultMethod 0 give 1. Requested 0 and DefaultMethod 6 give
  // 0 back, so the container's default still applies later.
  return Effective == 0 && Signature ? kImportFallbackMethod : Requested;
}

int64_t ImportStream(TSingleFileSystem& System, const std::string& Target, TStream& Disk, uint8_t Method,
                     std::string& Password, const TImportProgress& OnProgress) {
  TSFSFileStream Stream(&System, Target, kModeCreate, Password, {}, {}, Method);
  // The stream holds its own copy by now, which its destructor wipes.
  WipeString(Password);
  Stream.OnProgress = OnProgress;
  Stream.LoadFromStream(Disk);
  // The innermost stream is the container file itself, so this size counts stored bytes, not the
  // original ones.
  return Stream.Inner().Inner().GetSize();
}

void ImportPlain(TSingleFileSystem& System, const std::string& Target, TStream& Disk) {
  TSFSUserFileStream Stream(&System, Target, kModeCreate, "", "", "");
  // In the chunks of a stream stored as it is, so the pages are the ones it takes.
  const int64_t Size = Disk.GetSize();
  Disk.Seek(0, soBeginning);
  // At least one byte is allocated for an empty file, and a small file gets a buffer of its own
  // size.
  std::vector<uint8_t> Chunk(static_cast<size_t>(std::clamp<int64_t>(Size, 1, kPassThroughCopyBufferSize)));
  for (int64_t Done = 0; Done < Size;) {
    const auto N = static_cast<int32_t>(std::min<int64_t>(kPassThroughCopyBufferSize, Size - Done));
    Disk.ReadBuffer(Chunk.data(), N);
    Stream.WriteBuffer(Chunk.data(), N);
    Done += N;
  }
}

std::vector<int64_t> StoredWriteEnds(const uint8_t* Stored, size_t Size) {
  std::vector<int64_t> Ends;
  const auto Total = static_cast<int64_t>(Size);
  if (HasAacsSignature(Stored, Total)) {
    // The header, then each block's header and payload, as the stream writes them.
    const TAacsHeader Head = DecodeAacsHeader(Stored);
    if (ValidateAacsHeader(Head, Total) == TAacsHeaderFault::None) {
      Ends.push_back(kAacsHeaderSize);
      int64_t P = int64_t{kAacsHeaderSize} + Head.ExtraSize;
      for (int32_t K = 0; K < Head.BlockCount && Total - P >= kBlockHeaderSize; ++K) {
        const TBlockHeader B = DecodeBlockHeader(Stored + P);
        const int64_t Next = B.NextOffset;
        // A payload that is empty, overlaps the next block or runs past the end stops the walk.
        // What passes has Next beyond P, so the loop moves forward.
        if (B.CompressedSize <= 0 || Next < P + kBlockHeaderSize + B.CompressedSize || Next > Total) break;
        Ends.push_back(P + kBlockHeaderSize);
        Ends.push_back(P + kBlockHeaderSize + B.CompressedSize);
        P = Next;
      }
      return Ends;
    }
  }
  // With a buffer of B bytes, 2B + 1 bytes give the ends B and 2B, while exactly 2B give B alone.
  for (int64_t End = kPassThroughCopyBufferSize; End < Total; End += kPassThroughCopyBufferSize) Ends.push_back(End);
  return Ends;
}

void ImportStoredBytes(TSingleFileSystem& System, const std::string& Target, const uint8_t* Stored, size_t Size) {
  TSFSUserFileStream Stream(&System, Target, kModeCreate, "", "", "");
  if (Size == 0) return;
  // FileWrite takes a 32-bit count, which a larger size would not fit.
  if (Size > static_cast<size_t>(INT32_MAX)) RaiseText(kStreamWriteError);
  // One write for the bytes; the pages still come as the stream's writes would take them.
  const std::vector<int64_t> Ends = StoredWriteEnds(Stored, Size);
  const auto Count = static_cast<int32_t>(Size);
  if (System.FileWrite(Stream.Handle(), Stored, Count, Ends) != Count) RaiseText(kStreamWriteError);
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
  // The date can only be set through a handle; without one the attributes set above still stand.
  if (Handle < 0) return;
  int32_t DosDateTime = 0;
  if (Known && FileTimeToLocalDosDateTime(UnixMicrosToFileTime(ModifiedMicros), DosDateTime))
    System.FileSetDate(Handle, DosDateTime);
  System.FileClose(Handle);
}

}  // namespace sfs
