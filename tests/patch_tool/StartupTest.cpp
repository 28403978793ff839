/*
 * Starts the real patch window program in a shell without a usable display and checks its exit
 * code and its complete output. A separate process is needed because the program is expected to
 * give up at start-up.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace sfs {
namespace {

struct TRun {
  int ExitCode = -1;
  std::string Output;
};

TRun RunWindow(const std::string& Environment) {
  // The three variables are removed first and the case's own assignment is applied after that, so
  // DISPLAY=:97 survives. Error output is merged into the pipe, since only that is read.
  const std::string Command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Environment + " '" +
                              SFS_PATCH_WINDOW_EXE + "' 2>&1 </dev/null";
  TRun Run;
  FILE* Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Run;
  char Buffer[4096];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Run.Output.append(Buffer, Got);
  const int Status = ::pclose(Pipe);
  // A process that did not exit normally, for example one ended by a signal, has no exit code and
  // is reported as -1.
  Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

// Without a display the window says so in one line and names the tool that works without one, instead of
// Qt's advice to reinstall.
TEST(PatchWindowStartup, WithoutDisplaySaysWhatIsMissing) {
  struct TCase {
    const char* Environment;
    const char* Reason;
  };
  for (const TCase& Case : {TCase{"", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
                            TCase{"DISPLAY=:97", "could not open DISPLAY=:97"}}) {
    SCOPED_TRACE(Case.Environment);
    const TRun Run = RunWindow(Case.Environment);
    EXPECT_EQ(Run.ExitCode, 2);
    EXPECT_EQ(Run.Output, std::string("quillmoor-patch: the patch window needs a graphical display (") +
                              Case.Reason + "); 'sfs patch ARCHIVE' installs the patch without one\n");
  }
}

}  // namespace
}  // namespace sfs
