/*
 * Tests how a Unix mode and name turn into attribute bits, and how a real folder is listed. The
 * listing test builds a small tree in a temporary folder, reads it back, and removes it at the
 * end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/DiskFolder.h"

namespace sfs {
namespace {

TEST(DiskFolder, AttributeMapping) {
  struct Case { uint32_t Mode; const char* Name; int32_t Expected; };
  // A leading dot adds hidden, and the rows whose mode has no write bit add read-only. Mode 0044
  // shows that read permission for others does not matter there.
  const Case Cases[] = {
      {S_IFDIR | 0755, "docs", kAttrDirectory},
      {S_IFDIR | 0555, "ro", kAttrDirectory | kAttrReadOnly},
      {S_IFDIR | 0755, ".git", kAttrDirectory | kAttrHidden},
      {S_IFREG | 0644, "a.txt", kAttrArchive},
      {S_IFREG | 0444, "a.txt", kAttrArchive | kAttrReadOnly},
      {S_IFREG | 0600, ".profile", kAttrArchive | kAttrHidden},
      {S_IFREG | 0044, ".x", kAttrArchive | kAttrHidden | kAttrReadOnly},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(MapDiskAttributes(C.Mode, C.Name), C.Expected);
  }
}

TEST(DiskFolder, ListsSortedEntriesAndSkipsFolderLinks) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char Template[] = "/tmp/sfs-diskfolder-XXXXXX";
  ASSERT_NE(::mkdtemp(Template), nullptr);
  std::string Root = Template;
  ::mkdir((Root + "/sub").c_str(), 0755);
  // The temporary stream closes at the end of the statement, so all 5 bytes are in the file before
  // it is listed.
  std::ofstream(Root + "/b.txt") << "hello";
  std::ofstream(Root + "/.hidden") << "x";
  // This link points back at its own parent folder; a walk that followed such links would never
  // end.
  ASSERT_EQ(::symlink(Root.c_str(), (Root + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink((Root + "/b.txt").c_str(), (Root + "/link.txt").c_str()), 0);

  std::vector<TDiskEntry> Entries;
  ASSERT_TRUE(ListDiskFolder(Root, Entries));
  std::string Names;
  for (const auto& E : Entries) Names += E.Name + ";";
  EXPECT_EQ(Names, ".hidden;b.txt;link.txt;sub;");
  EXPECT_EQ(Entries[1].Size, 5);
  EXPECT_TRUE(Entries[3].IsDirectory());
  EXPECT_EQ(Entries[0].Attributes, kAttrArchive | kAttrHidden);
  EXPECT_TRUE(DiskFolderExists(Root + "/sub"));
  EXPECT_FALSE(DiskFileExists(Root + "/sub"));
  EXPECT_TRUE(DiskFileExists(Root + "/b.txt"));
  EXPECT_FALSE(ListDiskFolder(Root + "/missing", Entries));
  std::filesystem::remove_all(Root);
}

}  // namespace
}  // namespace sfs
