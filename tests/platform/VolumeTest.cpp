/*
 * Tests the volume queries: naming a file system from its type number, sorting system versions
 * into two generations, and asking about a path that does not exist yet.
 */
#include "platform/Volume.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

TEST(Volume, FileSystemNames) {
  struct Case {
    uint64_t Type;
    const char* Name;
  };
  // Several types share one name, and an unknown type gives an empty name, not an error.
  const Case Cases[] = {
      {0xEF53, "NTFS"},     {0x58465342, "NTFS"}, {0x9123683E, "NTFS"}, {0x2FC12FC1, "NTFS"},
      {0x01021994, "NTFS"}, {0x794C7630, "NTFS"}, {0x4D44, "FAT32"},    {0x9660, "CDFS"},
      {0x15013346, "FS_UDF"}, {0x6969, ""} /* nfs: unknown */,          {0, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Type);
    EXPECT_EQ(FileSystemNameOfType(C.Type), C.Name);
  }
}

TEST(Volume, OsVersionClassification) {
  struct Case {
    uint32_t Major, Minor;
    int Expected;  // 0 before 5, 1 from 5, -1 raises
  };
  // Under major 4 the minors 0, 10 and 90 are accepted, while near misses such as 1 and 11 raise.
  // From 5 on, the rows with different minors all pass.
  const Case Cases[] = {{0, 0, -1}, {2, 99, -1}, {3, 0, 0},  {3, 51, 0}, {4, 0, 0},  {4, 10, 0},
                        {4, 90, 0}, {4, 1, -1},  {4, 11, -1}, {5, 0, 1}, {5, 2, 1},  {10, 0, 1}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Major) + "." + std::to_string(C.Minor));
    if (C.Expected < 0) {
      try {
        ClassifyOsVersion(C.Major, C.Minor);
        // Reached only when the call did not throw, so a missing exception is reported too.
        ADD_FAILURE() << "no error";
      } catch (const Exception& E) {
        EXPECT_STREQ(E.what(), "Can't Identify OS version");
      }
    } else {
      EXPECT_EQ(ClassifyOsVersion(C.Major, C.Minor) == TOsGeneration::From5, C.Expected == 1);
    }
  }
  // The version reported for the running system must itself classify without raising.
  TOsVersion V = GetOsVersion();
  EXPECT_EQ(ClassifyOsVersion(V.Major, V.Minor), TOsGeneration::From5);
}

TEST(Volume, QueriesFallBackToTheFolder) {
  TTempDir Temp;
  // A file about to be created is judged by the folder it goes into.
  EXPECT_EQ(VolumeFileSystemName(Temp.File("not-yet")), VolumeFileSystemName(Temp.Path()));
  EXPECT_GT(VolumeFreeSpace(Temp.File("not-yet")), 0);
  EXPECT_EQ(VolumeFileSystemName("/no/such/folder/x"), "");
  // Without a folder to fall back on the answer is -1, which stays distinct from a full volume
  // with 0 bytes free.
  EXPECT_EQ(VolumeFreeSpace("/no/such/folder/x"), -1);
}

}  // namespace
}  // namespace sfs
