// create.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "sfs/ContainerCreate.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Format.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

// Checks all the options before touching the disk, then makes an empty container in one of two
// ways: through TSingleFileSystem when no part size was typed, through CreateContainerFile when
// one was. The password lives in a local string that is wiped on every path after creation starts,
// success or exception. Disk-full failures become a printed error and an exit code; other
// exceptions pass on to the caller.
int RunCreate(TSession& Session, const TCreateOptions& Options) {
  const auto Method = ParseMethod(Options.Method);
  if (!Method) throw EUsage("unknown method \"" + Options.Method + "\"; use one of " + MethodChoices() + " or 0-9");
  // -1 stands for "not typed"; a parsed 0 would still count as given.
  int64_t PartSize = -1;
  if (!Options.PartSize.empty()) {
    const auto Size = ParseSize(Options.PartSize);
    if (!Size) throw EUsage("invalid part size \"" + Options.PartSize + "\"");
    PartSize = *Size;
  }
  std::error_code Ec;
  const std::filesystem::path Folder = std::filesystem::path(Session.Archive()).parent_path();
  // A bare name such as a.sfs has an empty parent path, which means the current folder and needs
  // no check.
  if (!Folder.empty() && !std::filesystem::is_directory(Folder, Ec))
    RaiseText("the folder \"" + Folder.string() + "\" does not exist");
  if (!Options.Force && std::filesystem::exists(std::filesystem::symlink_status(Session.Archive(), Ec)))
    RaiseText("the archive exists already; use --force to replace it");

  std::string Password;
  if (Options.Password) {
    if (!Session.Passwords().Given(Password) &&
        !Session.Passwords().PromptNew("New password for \"" + Session.Archive() + "\"", Password))
      throw EUsage("no password: give --password-file or SFS_PASSWORD, or type it on a terminal");
    if (Password.empty()) {
      WipeText(Password);
      throw EUsage("the password is empty");
    }
  }
  // Taken before the attempt, because afterwards a file may be there either way.
  const bool Existed = std::filesystem::exists(std::filesystem::symlink_status(Session.Archive(), Ec));
  errno = 0;
  try {
    if (PartSize < 0) {
      TSingleFileSystem System(Session.Archive(), kModeCreate, Password, "", "", *Method, Session.Settings());
    } else {
      CreateContainerFile(Session.Archive(), Password, "", "", *Method, PartSize);
    }
  } catch (const Exception&) {
    // Saved first, since the wiping and removal below may overwrite errno.
    const int Error = errno;
    WipeText(Password);
    // The write that failed tells a full disk. The new container is made
    // first and given its method after: one made without its method goes.
    if (Error != ENOSPC && Error != EDQUOT && Error != EFBIG) throw;
    if (!Existed) std::filesystem::remove(Session.Archive(), Ec);
    PrintError(Session.Archive(), std::string(kDiskFullText) + kNothingChangedText);
    return kExitFailure;
  } catch (...) {
    WipeText(Password);
    throw;
  }
  WipeText(Password);
  return kExitDone;
}

}  // namespace sfs::cli
