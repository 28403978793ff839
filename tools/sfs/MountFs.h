#pragma once
// An open archive served as a FUSE 3 file system. Kept free of FUSE types so
// the command needs none of its headers.
//
// What the mount shows: folders and files with their stored names; the
// logical (uncompressed) size; mtime and ctime from LastWriteTime, atime
// from LastAccessTime; owner the mounting user; folders 0755, files 0644,
// without write bits for read-only entries or a read-only mount. Hidden,
// system and the other attribute bits appear as the extended attribute
// "user.sfs.attributes" (the flags of `sfs ls -l`, "-r-h-a-" style).
//
// Writing (when Writable): a file's new contents gather in a private scratch
// file and reach the archive as one change at every close and fsync; create,
// truncate, unlink, mkdir, rmdir, rename, chmod (the read-only attribute)
// and utimens (the write time) are one change each.

#include <functional>
#include <string>
#include <vector>

#include "sfs/SingleFileSystem.h"

namespace sfs::cli {

struct TMountSettings {
  std::string MountPoint;              // an existing folder
  std::string FsName;                  // shown by mount(8) and df
  bool Writable = false;
  std::vector<std::string> FuseOptions;  // -o values passed on
};

// Mounts System at Settings.MountPoint and serves requests until the folder
// is unmounted (fusermount3 -u) or a SIGINT, SIGTERM or SIGHUP arrives; then
// unmounts. Read-only, one thread serves, and one more reads a folder's files
// ahead for a reader going through them in order; Writable, several threads
// serve. Password opens files with a password of their own (no prompt is ever
// shown). Mounted runs once the mount stands. Returns false with Error when
// the mount cannot be made.
bool ServeMount(TSingleFileSystem& System, const std::string& Password, const TMountSettings& Settings,
                const std::function<void()>& Mounted, std::string& Error);

}  // namespace sfs::cli
