#pragma once
// Volume and operating-system facts the multi-part file sizes its parts by.
//
// File-system names: Linux file-system types map to the names the part size
// table knows. ext2/3/4, xfs, btrfs, zfs, tmpfs and overlay act as "NTFS"
// (large files); vfat (and msdos, which shares its type) as "FAT32"; iso9660
// as "CDFS"; udf as "FS_UDF"; anything else gives "" (no known name).
//
// Version: Linux is reported as an NT-class 5.0, which classifies as
// "5.0 or later".

#include <cstdint>
#include <string>

namespace sfs {

inline constexpr const char* kCantIdentifyOsVersion = "Can't Identify OS version";

inline constexpr const char* kFsNtfs = "NTFS";
inline constexpr const char* kFsFat32 = "FAT32";
inline constexpr const char* kFsFat16 = "FAT16";
inline constexpr const char* kFsFat = "FAT";
inline constexpr const char* kFsCdfs = "CDFS";
inline constexpr const char* kFsUdf = "FS_UDF";

// The name for a statfs f_type value; "" for an unknown type.
std::string FileSystemNameOfType(uint64_t Type);

// The name of the file system that holds Path (or, when Path does not exist
// yet, its folder); "" when it cannot be queried or is unknown.
std::string VolumeFileSystemName(const std::string& Path);

// Bytes available to the caller on the volume that holds Path (or its
// folder); -1 when it cannot be queried.
int64_t VolumeFreeSpace(const std::string& Path);

struct TOsVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
};

enum class TOsGeneration : uint8_t { Before5, From5 };

// The running system's version (always 5.0 here).
TOsVersion GetOsVersion();

// Major below 3, or major 4 with a minor other than 0, 10 and 90, raises
// "Can't Identify OS version". Major 5 and above is From5; the rest Before5.
TOsGeneration ClassifyOsVersion(uint32_t Major, uint32_t Minor);

}  // namespace sfs
