/*
 * Turns stat results into entries with container attribute bits, for a whole folder or for one
 * path. Both ways go through the same helper, which follows links, refuses links to folders and
 * fills every field, so a listed entry and a single lookup agree. The existence tests ask stat
 * directly and therefore do accept links to folders.
 */
#include "platform/DiskFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace sfs {

namespace {

// Trailing slashes are ignored: "/a/b//" gives "b". A path of slashes only comes back unchanged.
std::string BaseName(const std::string& Path) {
  size_t End = Path.find_last_not_of('/');
  if (End == std::string::npos) return Path;
  size_t Start = Path.find_last_of('/', End);
  return Path.substr(Start == std::string::npos ? 0 : Start + 1, End - (Start == std::string::npos ? 0 : Start + 1) + 1);
}

// Folder: an open folder that Path is relative to, or AT_FDCWD; relative
// lookups save walking the whole path once per entry.
bool Describe(int Folder, const char* Path, const std::string& Name, TDiskEntry& Entry) {
  struct stat St {};
  // The first call looks at the entry itself to learn whether it is a link; the second describes
  // the target and fails for a dangling link.
  if (::fstatat(Folder, Path, &St, AT_SYMLINK_NOFOLLOW) != 0) return false;
  bool Link = S_ISLNK(St.st_mode);
  if (Link && ::fstatat(Folder, Path, &St, 0) != 0) return false;
  // A link to a folder could lead a recursive scan in a circle.
  if (Link && S_ISDIR(St.st_mode)) return false;
  Entry.Name = Name;
  Entry.Attributes = MapDiskAttributes(static_cast<uint32_t>(St.st_mode), Name);
  Entry.Size = S_ISREG(St.st_mode) ? static_cast<int64_t>(St.st_size) : 0;
  Entry.ModifiedTime = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000 + St.st_mtim.tv_nsec / 1000;
  Entry.Regular = S_ISREG(St.st_mode);
  Entry.Device = static_cast<uint64_t>(St.st_dev);
  Entry.Inode = static_cast<uint64_t>(St.st_ino);
  return true;
}

}  // namespace

int32_t MapDiskAttributes(uint32_t StatMode, const std::string& Name) {
  int32_t A = S_ISDIR(StatMode) ? kAttrDirectory : kAttrArchive;
  if ((StatMode & S_IWUSR) == 0) A |= kAttrReadOnly;
  if (!Name.empty() && Name[0] == '.') A |= kAttrHidden;
  return A;
}

bool ListDiskFolder(const std::string& Folder, std::vector<TDiskEntry>& Entries) {
  Entries.clear();
  DIR* D = ::opendir(Folder.empty() ? "." : Folder.c_str());
  if (D == nullptr) return false;
  // The descriptor belongs to D and is closed with it, so it must not be used or closed after
  // closedir.
  const int Fd = ::dirfd(D);
  while (dirent* E = ::readdir(D)) {
    std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    TDiskEntry Entry;
    // An entry that cannot be described, such as one deleted since readdir, is skipped without
    // failing the listing.
    if (Describe(Fd, Name.c_str(), Name, Entry)) Entries.push_back(std::move(Entry));
  }
  ::closedir(D);
  // readdir gives no fixed order. The comparison is by bytes, so "B" comes before "a".
  std::sort(Entries.begin(), Entries.end(), [](const TDiskEntry& A, const TDiskEntry& B) { return A.Name < B.Name; });
  return true;
}

bool GetDiskEntry(const std::string& Path, TDiskEntry& Entry) {
  return Describe(AT_FDCWD, Path.c_str(), BaseName(Path), Entry);
}

bool DiskFolderExists(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool DiskFileExists(const std::string& Path) {
  struct stat St {};
  // Anything that is not a folder counts, including devices and pipes.
  return ::stat(Path.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

std::string ExecutableFolder() {
  char Buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t N = ::readlink("/proc/self/exe", Buffer, sizeof(Buffer) - 1);
  if (N <= 0) return "./";
  std::string Path(Buffer, static_cast<size_t>(N));
  size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? "./" : Path.substr(0, Slash + 1);
}

}  // namespace sfs
