/*
 * Tests how Windows drive paths become paths below a Wine prefix, where the prefix is found, and
 * what counts as an existing file. The fixture builds a small prefix with real folders, because
 * upper and lower case are matched against the names on disk. Texts that are not absolute drive
 * paths must come back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "patch_tool/WinePath.h"
#include "patch_tool/PatchToolSupport.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

class WinePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(FPrefix.Path() / "drive_c/Programme/Brindlecast/Quillmoor/resources.sfs", "x");
    WriteFile(FPrefix.Path() / "drive_c/Spielstände/Stand.sav", "x");
    // Two folders whose names differ only in case, which needs a case-sensitive file system. An
    // exact name wins; otherwise the first in name order does, so "data" finds DATA.
    WriteFile(FPrefix.Path() / "drive_c/Twins/DATA/a", "x");
    WriteFile(FPrefix.Path() / "drive_c/Twins/Data/a", "x");
    WriteFile(FPrefix.Path() / "ddrive/Games/x.sfs", "x");
    fs::create_directories(FPrefix.Path() / "dosdevices");
    // Drive D is reached through this link, while drive C maps to drive_c without one. Results
    // keep the link's name, dosdevices/d:, and not its target ddrive.
    fs::create_directory_symlink(FPrefix.Path() / "ddrive", FPrefix.Path() / "dosdevices/d:");
  }
  std::string Under(const std::string& Relative) const { return (FPrefix.Path() / Relative).string(); }

  TTempFolder FPrefix;
};

TEST_F(WinePathTest, DrivePathsMapIntoThePrefix) {
  const std::string Game = "drive_c/Programme/Brindlecast/Quillmoor/resources.sfs";
  // Slashes of both kinds, doubled or trailing separators and "." make no difference. ".." drops
  // the component before it even if that does not exist, as with Other, and it cannot climb above
  // the drive: C:\..\..\programme ends at drive_c/Programme.
  const struct {
    const char* Text;
    std::string Expected;
  } Cases[] = {
      {"C:\\Programme\\Brindlecast\\Quillmoor\\resources.sfs", Game},
      {"c:\\PROGRAMME\\brindlecast\\QUILLMOOR\\Resources.SFS", Game},
      {"C:/Programme//Brindlecast\\.\\Quillmoor\\resources.sfs\\", Game},
      {"C:\\Programme\\Other\\..\\Brindlecast\\Quillmoor\\resources.sfs", Game},
      {"C:\\..\\..\\programme", "drive_c/Programme"},
      {"C:\\", "drive_c"},
      {"C:", "drive_c"},
      // From the first component that matches nothing, the rest stays as typed.
      {"C:\\programme\\Fehlt\\brindlecast\\X.sfs", "drive_c/Programme/Fehlt/brindlecast/X.sfs"},
      {"C:\\SPIELSTÄNDE\\stand.SAV", "drive_c/Spielstände/Stand.sav"},
      // Several names match: the first in name order.
      {"C:\\twins\\data\\A", "drive_c/Twins/DATA/a"},
      {"C:\\Twins\\Data\\a", "drive_c/Twins/Data/a"},
      {"D:\\games\\X.SFS", "dosdevices/d:/Games/x.sfs"},
      {"d:\\Missing", "dosdevices/d:/Missing"},
      {"E:\\Any\\File", "dosdevices/e:/Any/File"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(ResolveWinePath(C.Text, FPrefix.Path().string()), Under(C.Expected));
  }
}

TEST_F(WinePathTest, OtherTextsStayAsTyped) {
  // "C:relative\x" has no separator after the colon and so is not absolute, unlike the bare "C:"
  // above. A digit or nothing before the colon is no drive, and a server path has none.
  for (const char* Text : {"", "resources.sfs", "/home/user/resources.sfs", "C:relative\\x", "1:\\x", ":\\x",
                           "\\\\server\\share\\resources.sfs"}) {
    SCOPED_TRACE(Text);
    EXPECT_EQ(ResolveWinePath(Text, FPrefix.Path().string()), Text);
  }
  // Without a prefix there is nothing to map into, so even a proper drive path stays as typed.
  EXPECT_EQ(ResolveWinePath("C:\\Programme", ""), "C:\\Programme");
}

TEST_F(WinePathTest, PrefixComesFromTheEnvironment) {
  {
    TScopedEnv Prefix("WINEPREFIX", FPrefix.Path().c_str());
    EXPECT_EQ(WinePrefix(), FPrefix.Path().string());
    // Without a second argument the prefix is taken from the environment.
    EXPECT_EQ(ResolveWinePath("c:\\programme"), Under("drive_c/Programme"));
  }
  TScopedEnv Home("HOME", "/home/someone");
  {
    // An empty WINEPREFIX counts as unset and falls back to .wine in the home folder. The inner
    // scope ends this setting before the next one begins.
    TScopedEnv Prefix("WINEPREFIX", "");
    EXPECT_EQ(WinePrefix(), "/home/someone/.wine");
  }
  TScopedEnv Prefix("WINEPREFIX", nullptr);
  EXPECT_EQ(WinePrefix(), "/home/someone/.wine");
  TScopedEnv NoHome("HOME", nullptr);
  // With neither variable set there is no prefix, which gives the empty text that leaves paths
  // unmapped.
  EXPECT_EQ(WinePrefix(), "");
}

TEST_F(WinePathTest, OnlyFilesExist) {
  EXPECT_TRUE(IsExistingFile(Under("drive_c/Programme/Brindlecast/Quillmoor/resources.sfs")));
  // A folder exists but is not a file, so it is refused like a missing name or an empty path.
  EXPECT_FALSE(IsExistingFile(Under("drive_c/Programme")));
  EXPECT_FALSE(IsExistingFile(Under("drive_c/Programme/none.sfs")));
  EXPECT_FALSE(IsExistingFile(""));
}

}  // namespace
}  // namespace sfs
