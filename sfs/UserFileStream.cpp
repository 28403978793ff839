/*
 * Forwards the stream calls on one file of a container to the container's handle operations. The
 * constructor takes the handle, each later call passes it along, and the destructor gives it back,
 * so the container must outlive the stream. Read, write and seek results come back unchanged,
 * negative codes included.
 */
#include "sfs/UserFileStream.h"

#include "platform/Exception.h"
#include "sfs/SingleFileSystem.h"

namespace sfs {

TSFSUserFileStream::TSFSUserFileStream(TSingleFileSystem* System, const std::string& FileName, uint16_t Mode,
                                       const std::string& Password, const std::string& Question,
                                       const std::string& Answer)
    : FSystem(System), FFileName(FileName) {
  if (FSystem == nullptr) RaiseError("TSFSUserFileStream.Create", "Single file system = nil!");
  FHandle = FSystem->FileOpen(FileName, Mode, Password, Question, Answer);
  // Raising here means the destructor never runs, so no close is tried with the negative handle.
  if (FHandle < 0) RaiseError("TSFSUserFileStream.Create", "unable to open file " + QuotedText(FileName));
}

TSFSUserFileStream::~TSFSUserFileStream() {
  // Closing commits what the handle wrote; its failure is the container's
  // LastError, and nothing may leave a destructor.
  try {
    FSystem->FileClose(FHandle);
  } catch (...) {
  }
}

int32_t TSFSUserFileStream::Read(void* Buffer, int32_t Count) { return FSystem->FileRead(FHandle, Buffer, Count); }

int32_t TSFSUserFileStream::ReadAt(int64_t Offset, void* Buffer, int32_t Count) {
  return FSystem->FileReadAt(FHandle, Offset, Buffer, Count);
}

int32_t TSFSUserFileStream::Write(const void* Buffer, int32_t Count) {
  return FSystem->FileWrite(FHandle, Buffer, Count);
}

// FileSeek takes the origin before the offset, the reverse of Seek.
int64_t TSFSUserFileStream::Seek(int64_t Offset, uint16_t Origin) { return FSystem->FileSeek(FHandle, Origin, Offset); }

void TSFSUserFileStream::SetSize(int64_t NewSize) { FSystem->FileSetSize(FHandle, NewSize); }

}  // namespace sfs
