// TFileStream on Windows, until the Windows file services exist: every open
// is refused with the usual text, so no stream object is ever made.
#include "platform/Stream.h"

namespace sfs {

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : FFileName(FileName) {
  RaiseText(std::string(Mode == fmCreate ? "Cannot create file " : "Cannot open file ") + QuotedText(FileName) +
            ". Disk files are not available in this build yet.");
}

TFileStream::~TFileStream() = default;
void TFileStream::SetSize(int64_t) { RaiseText(kStreamWriteError); }
int32_t TFileStream::Read(void*, int32_t) { return 0; }
int32_t TFileStream::Write(const void*, int32_t) { return 0; }
int64_t TFileStream::GetSize() { return -1; }
int64_t TFileStream::Seek(int64_t, uint16_t) { return -1; }

}  // namespace sfs
