/*
 * Asks the kernel about the volume under a path and turns the answers into a file-system name or a
 * free byte count. Both queries share one fallback to the containing folder and report failure by
 * value, not by raising. The version functions stand apart: one returns a constant, the other
 * sorts a version pair and raises on those it rejects.
 */
#include "platform/Volume.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "platform/Exception.h"
#include "platform/FileServices.h"

namespace sfs {
namespace {

// statfs f_type values (linux/magic.h).
constexpr uint64_t kExt234Magic = 0xEF53;
constexpr uint64_t kXfsMagic = 0x58465342;
// Bit 31 is set, so a signed 32-bit f_type would widen to 0xFFFFFFFF9123683E; the mask in
// VolumeFileSystemName brings it back to this value.
constexpr uint64_t kBtrfsMagic = 0x9123683E;
constexpr uint64_t kZfsMagic = 0x2FC12FC1;
constexpr uint64_t kTmpfsMagic = 0x01021994;
constexpr uint64_t kOverlayMagic = 0x794C7630;
constexpr uint64_t kMsdosMagic = 0x4D44;
constexpr uint64_t kIso9660Magic = 0x9660;
constexpr uint64_t kUdfMagic = 0x15013346;

// The path itself when it exists, else its folder (a file about to be created).
template <typename TQuery>
bool QueryPathOrFolder(const std::string& Path, TQuery Query) {
  if (Query(Path)) return true;
  std::string Folder = ExtractFilePath(Path);
  // An empty folder part means a bare file name, so the current directory is queried.
  return Query(Folder.empty() ? std::string(".") : Folder);
}

}  // namespace

std::string FileSystemNameOfType(uint64_t Type) {
  switch (Type) {
    case kExt234Magic:
    case kXfsMagic:
    case kBtrfsMagic:
    case kZfsMagic:
    case kTmpfsMagic:
    case kOverlayMagic:
      return kFsNtfs;
    case kMsdosMagic:
      return kFsFat32;
    case kIso9660Magic:
      return kFsCdfs;
    case kUdfMagic:
      return kFsUdf;
    default:
      return "";
  }
}

std::string VolumeFileSystemName(const std::string& Path) {
  struct statfs St {};
  bool Ok = QueryPathOrFolder(Path, [&](const std::string& P) { return ::statfs(P.c_str(), &St) == 0; });
  // f_type is a signed word on some targets; the magic numbers are 32-bit.
  return Ok ? FileSystemNameOfType(static_cast<uint64_t>(St.f_type) & 0xFFFFFFFFu) : std::string();
}

int64_t VolumeFreeSpace(const std::string& Path) {
  struct statvfs St {};
  bool Ok = QueryPathOrFolder(Path, [&](const std::string& P) { return ::statvfs(P.c_str(), &St) == 0; });
  if (!Ok) return -1;
  // f_bavail counts blocks of f_frsize bytes; the 128-bit product cannot wrap, so the cap below
  // compares the true value.
  unsigned __int128 Bytes = static_cast<unsigned __int128>(St.f_bavail) * St.f_frsize;
  return Bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(Bytes);
}

TOsVersion GetOsVersion() { return TOsVersion{5, 0}; }

TOsGeneration ClassifyOsVersion(uint32_t Major, uint32_t Minor) {
  if (Major < 3) RaiseText(kCantIdentifyOsVersion);
  // Major 3 passes with any minor, so 3.51 gives Before5, while 4.5 raises.
  if (Major == 4 && Minor != 0 && Minor != 10 && Minor != 90) RaiseText(kCantIdentifyOsVersion);
  return Major >= 5 ? TOsGeneration::From5 : TOsGeneration::Before5;
}

}  // namespace sfs
