#pragma once
// Disk folders as the import sees them: entries with attribute bits of the
// container's record format.
//
// Attributes of disk files are mapped the same way everywhere:
//   16 (directory) for a folder; 32 (archive) for any other entry;
//   +1 (read-only) when the owner may not write it;
//   +2 (hidden) when the name starts with ".";
//   4 (system) and 8 (volume label) never.

#include <cstdint>
#include <string>
#include <vector>

namespace sfs {

inline constexpr int32_t kAttrReadOnly = 1;
inline constexpr int32_t kAttrHidden = 2;
inline constexpr int32_t kAttrSystem = 4;
inline constexpr int32_t kAttrVolume = 8;
inline constexpr int32_t kAttrDirectory = 16;
inline constexpr int32_t kAttrArchive = 32;

struct TDiskEntry {
  std::string Name;
  int32_t Attributes = 0;
  int64_t Size = 0;
  int64_t ModifiedTime = 0;  // microseconds since 1970 UTC
  bool Regular = false;      // a regular file (after following a link)
  uint64_t Device = 0;       // identity of what the entry leads to
  uint64_t Inode = 0;
  bool IsDirectory() const { return (Attributes & kAttrDirectory) != 0; }
};

// The entries of Folder ("." and ".." left out), sorted by name. Links are
// described by their targets, except links to folders, which are left out so
// that a recursive scan never runs in a circle.
// Returns false when the folder cannot be read.
bool ListDiskFolder(const std::string& Folder, std::vector<TDiskEntry>& Entries);

// The entry at Path (following links). False when there is none.
bool GetDiskEntry(const std::string& Path, TDiskEntry& Entry);

// Attribute bits for a stat mode and a name, as above.
int32_t MapDiskAttributes(uint32_t StatMode, const std::string& Name);

bool DiskFolderExists(const std::string& Path);
bool DiskFileExists(const std::string& Path);  // a file, not a folder

// Folder of the running executable, with a trailing "/".
std::string ExecutableFolder();

}  // namespace sfs
