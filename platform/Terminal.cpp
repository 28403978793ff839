#include "platform/Terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace sfs {

namespace {

constexpr size_t kLineReserve = 256;

// Zeroes the whole buffer of S; the barrier keeps the stores although S is
// released right afterwards.
void Wipe(std::string& S) {
  std::memset(S.data(), 0, S.capacity());
  __asm__ __volatile__("" : : "r"(S.data()) : "memory");
}

void WriteAll(int Fd, const std::string& Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N <= 0) return;
    Done += static_cast<size_t>(N);
  }
}

}  // namespace

bool ReadPasswordFromTerminal(const std::string& Caption, const std::string& Prompt, std::string& Password) {
  int Fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) return false;
  termios Old{};
  bool HaveTermios = ::tcgetattr(Fd, &Old) == 0;
  if (HaveTermios) {
    termios Quiet = Old;
    Quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    Quiet.c_lflag |= ICANON;
    ::tcsetattr(Fd, TCSAFLUSH, &Quiet);
  }
  WriteAll(Fd, Caption + "\n" + Prompt);
  std::string Line;
  // Room up front: a growing buffer would leave copies of the typed text behind.
  Line.reserve(kLineReserve);
  bool Ended = false;
  for (;;) {
    char C;
    ssize_t N = ::read(Fd, &C, 1);
    if (N <= 0) {
      Ended = true;
      break;
    }
    if (C == '\n' || C == '\r') break;
    Line += C;
  }
  if (HaveTermios) ::tcsetattr(Fd, TCSAFLUSH, &Old);
  WriteAll(Fd, "\n");
  ::close(Fd);
  if (Ended && Line.empty()) return false;
  // Wipe the old text before it is replaced: it may be a password.
  Wipe(Password);
  Password.swap(Line);
  Wipe(Line);
  return true;
}

}  // namespace sfs
