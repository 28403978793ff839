/*
 * Turns entry names into folders and files under a target by walking down one component at a time
 * with openat, mkdirat and unlinkat. Folder checks the whole path first, resumes at the deepest
 * cached descriptor and passes each new one from OpenChild to Keep, which bounds the cache. The
 * descriptor it returns is then given to CreateFile, so it must be used before the next Folder
 * call, which may close it. Expected failures come back as text in Error; only the constructor
 * raises.
 */
#include "tools/sfs/ExtractTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/CodePage.h"
#include "platform/Exception.h"
#include "platform/FileTime.h"
#include "sfs/EntryName.h"

namespace sfs::cli {

namespace {

constexpr mode_t kFolderMode = 0777;  // narrowed by the umask
constexpr mode_t kFileMode = 0666;

// Reads errno, so it has to be called straight after the failing call, before another one can
// overwrite it.
std::string ErrnoText(const std::string& What) { return What + ": " + std::strerror(errno); }

}  // namespace

// The empty test comes first because the drive letter test reads Name[0]. The result is the first
// reason that applies, so "../a" is reported for its separator and not for its dots.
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
  // "C:" and "c:notes" are refused, while "1:notes" and a lone "C" pass.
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
  // The error code is ignored on purpose: if the folder could not be made, the open below fails
  // and raises.
  std::filesystem::create_directories(FRoot, Ec);
  // The target itself is the user's choice, so a link there is followed.
  FRootFd = TFd(::open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FRootFd.Valid()) RaiseText(ErrnoText("cannot open target folder \"" + FRoot + "\""));
}

// The undefined byte is looked for before the conversion, so the message can name the stored byte.
// Length is measured on the UTF-8 form, which can be longer than the stored one: a single code
// page byte may take two or three bytes there.
std::string StoredNameReason(std::string_view Stored, const TCodePage& CodePage) {
  uint8_t Undefined = 0;
  if (CodePage.FindUndefined(Stored, Undefined)) {
    char Byte[8];
    std::snprintf(Byte, sizeof Byte, "0x%02X", static_cast<unsigned>(Undefined));
    return "name holds the byte " + std::string(Byte) + ", which " + CodePage.Name() + " leaves undefined";
  }
  std::string Utf8;
  CodePage.ToUtf8(Stored, Utf8);
  if (std::string Why = UnsafeNameReason(Utf8); !Why.empty()) return Why;
  if (Utf8.size() > kMaxEntryNameBytes)
    return "name is longer than " + std::to_string(kMaxEntryNameBytes) + " bytes in UTF-8";
  return {};
}

TFd TExtractTree::OpenChild(const TFd& Parent, const std::string& Name, std::string& Error) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  TFd Next(::openat(Parent.Get(), Name.c_str(), kFlags));
  if (!Next.Valid() && errno == ENOENT) {
    // EEXIST counts as success because another process may have made the folder since the first
    // open. The second open uses the same flags, so a link put there meanwhile is still not
    // followed.
    if (::mkdirat(Parent.Get(), Name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      Error = ErrnoText("cannot make folder \"" + Name + "\"");
      return {};
    }
    Next = TFd(::openat(Parent.Get(), Name.c_str(), kFlags));
  }
  if (Next.Valid()) return Next;
  // Saved now, because the fstatat below may change errno.
  const int Code = errno;
  struct stat St{};
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR instead of ELOOP, so
  // the name itself is looked at to tell a link from a plain file.
  if (Code == ELOOP ||
      (::fstatat(Parent.Get(), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(St.st_mode)))
    Error = "\"" + Name + "\" is a link on disk; refusing to follow it";
  else if (Code == ENOTDIR)
    Error = "\"" + Name + "\" exists on disk and is not a folder";
  else
    Error = "cannot open folder \"" + Name + "\": " + std::strerror(Code);
  return {};
}

// Key must not be in FOpen yet, or FUse would list it twice; Folder calls this only for keys it
// did not find. With 64 folders open, the least recently used is closed first, so the count stays
// at 64.
const TFd* TExtractTree::Keep(const std::string& Key, TFd Fd) {
  FLast = nullptr;  // it may close that folder
  if (FOpen.size() >= kMaxOpenFolders) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    FOpen.erase(FUse.back());
    FUse.pop_back();
  }
  FUse.push_front(Key);
  TOpenFolder& F = FOpen[Key];
  F.Fd = std::move(Fd);
  F.Use = FUse.begin();
  // The address stays good while other folders are added, because an unordered_map does not move
  // its elements when it grows.
  return &F.Fd;
}

const TFd* TExtractTree::Folder(const std::vector<std::string>& Components, std::string& Error) {
  if (FLast != nullptr && Components == FLastComponents) return FLast;
  // All components are checked before anything is opened, so a bad name deep in the path leaves no
  // folders made on the way to it.
  for (const std::string& Name : Components) {
    if (std::string Why = UnsafeNameReason(Name); !Why.empty()) {
      Error = Why;
      return nullptr;
    }
  }
  if (Components.empty()) return &FRootFd;
  std::vector<std::string> Keys(Components.size());
  // For {"a", "b", "c"} the keys are "a", "a/b" and "a/b/c".
  for (size_t I = 0; I < Components.size(); ++I) Keys[I] = (I == 0 ? "" : Keys[I - 1] + "/") + Components[I];
  // Start below the deepest folder already open.
  size_t Depth = Components.size();
  const TFd* Current = &FRootFd;
  // If only "a" and "a/b" are open, the search for "a/b/c" stops at Depth 2 and the loop after it
  // opens just "c".
  for (; Depth > 0; --Depth) {
    auto It = FOpen.find(Keys[Depth - 1]);
    if (It == FOpen.end()) continue;
    // Splicing moves the list node without copying it, so the stored Use iterator remains valid.
    FUse.splice(FUse.begin(), FUse, It->second.Use);
    Current = &It->second.Fd;
    break;
  }
  for (; Depth < Components.size(); ++Depth) {
    TFd Next = OpenChild(*Current, Components[Depth], Error);
    if (!Next.Valid()) return nullptr;
    // Keep may close the folder Current points at; it is not needed after this.
    Current = Keep(Keys[Depth], std::move(Next));
  }
  FLastComponents = Components;
  FLast = Current;
  return Current;
}

TFd TExtractTree::CreateFile(const TFd& Folder, const std::string& Name, std::string& Error) {
  if (std::string Why = UnsafeNameReason(Name); !Why.empty()) {
    Error = Why;
    return {};
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  TFd File(::openat(Folder.Get(), Name.c_str(), kFlags, kFileMode));
  // O_EXCL makes an existing name fail with EEXIST, links included. Only that case goes on to the
  // replacement; any other error is final.
  if (File.Valid() || errno != EEXIST) {
    if (!File.Valid()) Error = ErrnoText("cannot create \"" + Name + "\"");
    return File;
  }
  // Something has the name: unlinking it first means a link or a second
  // name of an existing file is replaced, never written through.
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
  // Still exclusive: if the name has been taken again since the unlink, this fails instead of
  // opening what is there.
  File = TFd(::openat(Folder.Get(), Name.c_str(), kFlags, kFileMode));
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
  // C++ division rounds towards zero, but tv_nsec may not be negative, so times before 1970 borrow
  // a second. One tick before the epoch gives Seconds 0 and Rest -1, which become -1 and
  // 9,999,999, or 999,999,900 ns.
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
