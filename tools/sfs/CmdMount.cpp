// mount: the archive as a folder for every program, until unmounted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/sfs/Commands.h"
#include "tools/sfs/Io.h"
#include "tools/sfs/MountFs.h"

namespace sfs::cli {

namespace {

constexpr const char* kMountedText = "mounted";

// A background mount tells its parent how the mount went: kMountedText, or the error.
void Tell(int Fd, const std::string& Text) {
  if (Fd < 0) return;
  WriteAll(Fd, Text);
  ::close(Fd);
}

// A background mount lets go of the terminal once its parent has the news.
void Detach() {
  const int Null = ::open("/dev/null", O_RDWR);
  if (Null < 0) return;
  ::dup2(Null, 0);
  ::dup2(Null, 1);
  ::dup2(Null, 2);
  if (Null > 2) ::close(Null);
}

// Opens, mounts and serves; Report gets kMountedText once mounted, or the error.
int Serve(TSession& Session, const TMountOptions& Options, const std::string& MountPoint, int Report) {
  std::unique_ptr<TSingleFileSystem> System;
  try {
    TContainerSettings Settings = Session.Settings();
    // Reading through the mount never writes the archive.
    Settings.UpdateAccessTime = false;
    System = Session.Open(Options.ReadWrite ? kModeReadWrite : kModeReadOnly, Settings);
  } catch (const std::exception& E) {
    if (Report < 0) throw;
    Tell(Report, E.what());
    return kExitFailure;
  }
  if (Options.ReadWrite && !System->SpaceMapsError().empty()) {
    const std::string Text = "the archive cannot be changed: " + System->SpaceMapsError();
    if (Report < 0) throw EUsage(Text);
    Tell(Report, Text);
    return kExitFailure;
  }
  TMountSettings Settings;
  Settings.MountPoint = MountPoint;
  Settings.FsName = Session.Archive();
  Settings.Writable = Options.ReadWrite;
  Settings.FuseOptions = Options.FuseOptions;
  std::string Error;
  const bool Served = ServeMount(*System, Session.Password(), Settings, [&] {
    if (Report >= 0) {
      Tell(Report, kMountedText);
      Detach();
    } else if (::isatty(2)) {
      // A mount in the foreground shows nothing else while it serves: say that it stands and how it ends.
      WriteAll(2, std::string(kMountedText) + " " + Session.Archive() + " on " + MountPoint + " (" +
                      (Options.ReadWrite ? "writable" : "read-only") + "); Ctrl-C or fusermount3 -u " + MountPoint +
                      " unmounts\n");
    }
  }, Error);
  if (!Served) {
    if (Report < 0) throw Exception(Error);
    Tell(Report, Error);
    return kExitFailure;
  }
  return kExitDone;
}

}  // namespace

int RunMount(TSession& Session, const TMountOptions& Options) {
  struct stat St{};
  if (::stat(Options.MountPoint.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
    throw EUsage("mount point " + Options.MountPoint + " is not a folder");
  char Resolved[PATH_MAX];
  if (::realpath(Options.MountPoint.c_str(), Resolved) == nullptr)
    throw EUsage("mount point " + Options.MountPoint + " cannot be resolved");
  // The mount leaves the working folder once it serves in the background;
  // a change then still finds the archive (and the files beside it) by name.
  Session.AnchorArchive();
  // Asked now, while there is a terminal.
  Session.ObtainPassword();
  if (Options.Foreground) return Serve(Session, Options, Resolved, -1);

  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw Exception("cannot start the mount in the background");
  const pid_t Child = ::fork();
  if (Child < 0) throw Exception("cannot start the mount in the background");
  if (Child == 0) {
    ::close(Pipe[0]);
    ::setsid();
    // Out of the working folder, which the mount would otherwise keep busy;
    // the archive and the mount point are named from the root by now.
    if (::chdir("/") != 0) {
      Tell(Pipe[1], std::string("cannot leave the working folder: ") + std::strerror(errno));
      std::_Exit(kExitFailure);
    }
    // The archive is opened here, so its locks belong to the process that serves it.
    std::_Exit(Serve(Session, Options, Resolved, Pipe[1]));
  }
  ::close(Pipe[1]);
  std::string Text;
  char Buf[512];
  for (;;) {
    const ssize_t N = ::read(Pipe[0], Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Text.append(Buf, static_cast<size_t>(N));
  }
  ::close(Pipe[0]);
  if (Text == kMountedText) return kExitDone;
  PrintError(Session.Archive(), Text.empty() ? "the mount ended before it stood" : Text);
  return kExitFailure;
}

}  // namespace sfs::cli
