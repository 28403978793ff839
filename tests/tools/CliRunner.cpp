/*
 * Starts the sfs program with fork and execve, waits for it and returns its exit code and printed
 * text. The three public functions differ in what they pass to Run: a file size limit, a delay
 * before a kill, or a pseudo-terminal with answers to type. Standard output goes to an unlinked
 * temporary file, as does standard error unless a terminal takes its place, so a child that prints
 * much cannot block on a full pipe. These files are read after waitpid, when the output is
 * complete.
 */
#include "CliRunner.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace sfs {

namespace {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& Extra) {
  std::map<std::string, std::string> Vars;
  for (char** E = environ; *E != nullptr; ++E) {
    const std::string Entry = *E;
    const size_t Eq = Entry.find('=');
    if (Eq != std::string::npos) Vars[Entry.substr(0, Eq)] = Entry.substr(Eq + 1);
  }
  // Dropped before Extra is applied, so a password reaches the child when the test gives one, not
  // from the developer's shell.
  Vars.erase("SFS_PASSWORD");
  for (const auto& [Name, Value] : Extra) {
    if (Value.empty())
      Vars.erase(Name);
    else
      Vars[Name] = Value;
  }
  std::vector<std::string> Out;
  for (const auto& [Name, Value] : Vars) Out.push_back(Name + "=" + Value);
  return Out;
}

// The pointers borrow the strings' storage: Texts must outlive them and must not change. The
// closing null is what execve needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& Texts) {
  std::vector<char*> P;
  for (std::string& T : Texts) P.push_back(T.data());
  P.push_back(nullptr);
  return P;
}

// The name is unlinked at once, so the file vanishes when its last descriptor is closed, even if a
// test stops early.
int TempFile() {
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/sfs-run-XXXXXX";
  const int Fd = ::mkstemp(Template.data());
  if (Fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::unlink(Template.c_str());
  return Fd;
}

// Parent and child share one file offset after the fork, which stands at the end of the output by
// now; hence the seek back to 0.
std::string ReadAllFrom(int Fd) {
  std::string Text;
  ::lseek(Fd, 0, SEEK_SET);
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N <= 0) break;
    Text.append(Buf, static_cast<size_t>(N));
  }
  return Text;
}

int ExitCodeOf(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  // For example, SIGKILL is 9, so a killed run gives 137.
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return -1;
}

// Runs the program with ErrFd as standard error (or a temporary file when -1). With a terminal (ErrFd its
// child side, CloseInChild its master), the terminal is the child's own, and each line of Typed answers
// the next prompt that ends in ": ".
TRunResult Run(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env, int ErrFd,
               int CloseInChild, int64_t FileSizeLimit, int64_t KillAfterMicros = -1,
               const std::vector<std::string>& Typed = {}) {
  std::vector<std::string> Argv{SFS_CLI_PATH};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<std::string> Envp = ChildEnvironment(Env);
  std::vector<char*> ArgvP = Pointers(Argv), EnvpP = Pointers(Envp);
  const int OutFd = TempFile();
  const int OwnErrFd = ErrFd < 0 ? TempFile() : -1;
  const pid_t Pid = ::fork();
  if (Pid < 0) throw std::runtime_error("fork failed");
  if (Pid == 0) {
    ::setsid();
    // A process can take a controlling terminal only as a session leader without one, so this must
    // follow setsid.
    if (CloseInChild >= 0) ::ioctl(ErrFd, TIOCSCTTY, 0);
    const int Null = ::open("/dev/null", O_RDONLY);
    ::dup2(Null, 0);
    ::dup2(OutFd, 1);
    ::dup2(ErrFd < 0 ? OwnErrFd : ErrFd, 2);
    if (CloseInChild >= 0) ::close(CloseInChild);
    if (FileSizeLimit >= 0) {
      // A write past the limit then fails with EFBIG instead of killing the program.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit Limit{static_cast<rlim_t>(FileSizeLimit), static_cast<rlim_t>(FileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &Limit);
    }
    ::execve(ArgvP[0], ArgvP.data(), EnvpP.data());
    ::_exit(127);
  }
  TRunResult R;
  if (CloseInChild >= 0) {
    // The terminal's other end: read until the child has closed its side.
    ::close(ErrFd);
    char Buf[4096];
    size_t Answered = 0;
    for (;;) {
      const ssize_t N = ::read(CloseInChild, Buf, sizeof Buf);
      if (N > 0) {
        R.Err.append(Buf, static_cast<size_t>(N));
        // An answer is typed once the output so far ends in ": ". Text that arrives in pieces is
        // joined in R.Err first, so a split prompt is still recognised.
        if (Answered < Typed.size() && R.Err.size() >= 2 && R.Err.compare(R.Err.size() - 2, 2, ": ") == 0) {
          const std::string Line = Typed[Answered++] + "\n";
          if (::write(CloseInChild, Line.data(), Line.size()) < 0) break;
        }
        continue;
      }
      // Linux ends the read with EIO once the child's side is closed, which leaves the loop by the
      // break below.
      if (N < 0 && errno == EINTR) continue;
      break;
    }
  }
  int Status = 0;
  if (KillAfterMicros >= 0) {
    ::usleep(static_cast<useconds_t>(KillAfterMicros));
    ::kill(Pid, SIGKILL);
  }
  // The child stays unreaped until here, so the kill above cannot reach another process that took
  // over its number. One that ended earlier keeps its own exit code.
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  R.Code = ExitCodeOf(Status);
  R.Out = ReadAllFrom(OutFd);
  ::close(OutFd);
  if (OwnErrFd >= 0) {
    R.Err = ReadAllFrom(OwnErrFd);
    ::close(OwnErrFd);
  }
  return R;
}

}  // namespace

TRunResult RunSfs(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
                  int64_t FileSizeLimit) {
  return Run(Args, Env, -1, -1, FileSizeLimit);
}

TRunResult RunSfsKilled(const std::vector<std::string>& Args, int64_t Micros,
                        const std::map<std::string, std::string>& Env) {
  return Run(Args, Env, -1, -1, -1, Micros);
}

TRunResult RunSfsOnTerminal(const std::vector<std::string>& Args, const std::vector<std::string>& Typed) {
  int Master = -1, Slave = -1;
  winsize Size{};
  Size.ws_col = 100;
  Size.ws_row = 24;
  if (::openpty(&Master, &Slave, nullptr, nullptr, &Size) != 0) throw std::runtime_error("openpty failed");
  TRunResult R = Run(Args, {}, Slave, Master, -1, -1, Typed);
  ::close(Master);
  return R;
}

}  // namespace sfs
