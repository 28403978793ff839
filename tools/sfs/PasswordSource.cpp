/*
 * Fetches passwords into the caller's string from a file, an environment variable or a terminal.
 * Given looks at the file first and the variable second, and leaves it to the caller to go on to
 * Prompt or PromptNew when it returns false. Text read or typed passes through local buffers that
 * are zeroed once it has been copied or refused.
 */
#include "tools/sfs/PasswordSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Exception.h"
#include "platform/Terminal.h"

namespace sfs::cli {

namespace {

constexpr const char* kPrompt = "Enter password: ";
constexpr const char* kPromptAgain = "Repeat password: ";

// Reads the file into Out, refusing anything larger than the limit.
bool ReadSmallFile(const std::string& Path, std::string& Out, std::string& Error) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    Error = std::strerror(errno);
    return false;
  }
  // The one byte beyond the limit tells an oversized file from one exactly at it: 4096 bytes pass,
  // a 4097th fills the buffer and is refused below.
  char Buf[kMaxPasswordFileSize + 1];
  size_t Total = 0;
  for (;;) {
    const ssize_t N = ::read(Fd, Buf + Total, sizeof Buf - Total);
    if (N < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      Error = std::strerror(errno);
      ::close(Fd);
      std::memset(Buf, 0, sizeof Buf);
      return false;
    }
    if (N == 0) break;
    Total += static_cast<size_t>(N);
    if (Total == sizeof Buf) break;
  }
  ::close(Fd);
  if (Total > kMaxPasswordFileSize) {
    Error = "file is too large for a password";
    std::memset(Buf, 0, sizeof Buf);
    return false;
  }
  Out.assign(Buf, Total);
  std::memset(Buf, 0, sizeof Buf);
  return true;
}

}  // namespace

void WipeText(std::string& Text) {
  // Writing through volatile keeps the compiler from dropping stores to memory that is not read
  // again.
  volatile char* P = Text.data();
  for (size_t I = 0; I < Text.size(); ++I) P[I] = 0;
  Text.clear();
}

TPasswordSource::TPasswordSource(std::string PasswordFile, const char* Variable)
    : FPasswordFile(std::move(PasswordFile)), FVariable(Variable) {}

TPasswordSource::~TPasswordSource() = default;

bool TPasswordSource::Given(std::string& Password) {
  if (!FPasswordFile.empty()) {
    std::string Content, Error;
    if (!ReadSmallFile(FPasswordFile, Content, Error))
      RaiseText("cannot read password file \"" + FPasswordFile + "\": " + Error);
    // Without a line end this is npos and substr takes the whole text. A file that starts with a
    // line end gives an empty password, which still counts as given.
    const size_t End = Content.find_first_of("\r\n");
    WipeText(Password);
    Password = Content.substr(0, End);
    WipeText(Content);
    return true;
  }
  // A variable set to nothing also counts as given.
  if (const char* Env = std::getenv(FVariable)) {
    WipeText(Password);
    Password = Env;
    return true;
  }
  return false;
}

bool TPasswordSource::Prompt(const std::string& Caption, std::string& Password) {
  return ReadPasswordFromTerminal(Caption, kPrompt, Password);
}

bool TPasswordSource::PromptNew(const std::string& Caption, std::string& Password) {
  std::string First, Second;
  const bool Read = ReadPasswordFromTerminal(Caption, kPrompt, First) &&
                    ReadPasswordFromTerminal(Caption, kPromptAgain, Second);
  const bool Same = Read && First == Second;
  if (Same) {
    WipeText(Password);
    Password = First;
  }
  // Both copies are wiped before the raise below, which would otherwise skip it.
  WipeText(First);
  WipeText(Second);
  if (Read && !Same) RaiseText(kPasswordsDifferText);
  return Same;
}

}  // namespace sfs::cli
