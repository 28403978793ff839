#include "tools/sfs/ExtractTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Exception.h"
#include "platform/FileTime.h"

namespace sfs::cli {

namespace {

constexpr mode_t kFolderMode = 0777;  // narrowed by the umask
constexpr mode_t kFileMode = 0666;

std::string ErrnoText(const std::string& What) { return What + ": " + std::strerror(errno); }

}  // namespace

std::string UnsafeNameReason(std::string_view Name) {
  if (Name.empty()) return "empty name";
  if (Name == "." || Name == "..") return "name refers to a folder above or itself";
  if (Name.find('/') != std::string_view::npos || Name.find('\\') != std::string_view::npos)
    return "name contains a path separator";
  if (Name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
  // A name that could drive the terminal that lists the folder later.
  if (std::any_of(Name.begin(), Name.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }))
    return "name contains a control character";
  const unsigned char First = static_cast<unsigned char>(Name[0]);
  if (Name.size() >= 2 && Name[1] == ':' && ((First >= 'A' && First <= 'Z') || (First >= 'a' && First <= 'z')))
    return "name starts with a drive letter";
  return {};
}

void TFd::Reset() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

TExtractTree::TExtractTree(const std::string& Root) : FRoot(Root.empty() ? "." : Root) {
  std::error_code Ec;
  std::filesystem::create_directories(FRoot, Ec);
  // The target itself is the user's choice, so a link there is followed.
  FRootFd = TFd(::open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FRootFd.Valid()) RaiseText(ErrnoText("cannot open target folder \"" + FRoot + "\""));
}

TFd TExtractTree::OpenFolder(const std::vector<std::string>& Components, std::string& Error) const {
  TFd Current(::dup(FRootFd.Get()));
  if (!Current.Valid()) {
    Error = ErrnoText("cannot open target folder");
    return {};
  }
  for (const std::string& Name : Components) {
    if (std::string Why = UnsafeNameReason(Name); !Why.empty()) {
      Error = Why;
      return {};
    }
    if (::mkdirat(Current.Get(), Name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      Error = ErrnoText("cannot make folder \"" + Name + "\"");
      return {};
    }
    TFd Next(::openat(Current.Get(), Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!Next.Valid()) {
      const int Code = errno;
      struct stat St{};
      if (Code == ELOOP ||
          (::fstatat(Current.Get(), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(St.st_mode)))
        Error = "\"" + Name + "\" is a link on disk; refusing to follow it";
      else if (Code == ENOTDIR)
        Error = "\"" + Name + "\" exists on disk and is not a folder";
      else
        Error = "cannot open folder \"" + Name + "\": " + std::strerror(Code);
      return {};
    }
    Current = std::move(Next);
  }
  return Current;
}

TFd TExtractTree::CreateFile(const TFd& Folder, const std::string& Name, std::string& Error) {
  if (std::string Why = UnsafeNameReason(Name); !Why.empty()) {
    Error = Why;
    return {};
  }
  // Unlinking first means a link or a second name of an existing file is
  // replaced, never written through.
  struct stat St{};
  if (::fstatat(Folder.Get(), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(St.st_mode)) {
      Error = "\"" + Name + "\" exists on disk and is a folder";
      return {};
    }
    if (::unlinkat(Folder.Get(), Name.c_str(), 0) != 0) {
      Error = ErrnoText("cannot replace \"" + Name + "\"");
      return {};
    }
  }
  TFd File(::openat(Folder.Get(), Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!File.Valid()) Error = ErrnoText("cannot create \"" + Name + "\"");
  return File;
}

void TExtractTree::RemoveFile(const TFd& Folder, const std::string& Name) {
  ::unlinkat(Folder.Get(), Name.c_str(), 0);
}

bool TExtractTree::SetFileTime(const TFd& File, int64_t FileTime) {
  if (FileTime <= 0) return false;
  const int64_t Ticks = FileTime - kFileTimeUnixEpoch;
  int64_t Seconds = Ticks / kFileTimeTicksPerSecond;
  int64_t Rest = Ticks % kFileTimeTicksPerSecond;
  if (Rest < 0) {
    Rest += kFileTimeTicksPerSecond;
    --Seconds;
  }
  timespec Times[2];
  Times[0].tv_sec = static_cast<time_t>(Seconds);
  Times[0].tv_nsec = static_cast<long>(Rest * 100);
  Times[1] = Times[0];
  return ::futimens(File.Get(), Times) == 0;
}

}  // namespace sfs::cli
