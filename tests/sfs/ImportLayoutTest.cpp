// ImportFiles puts every page where the format's write sequence puts it:
// each file's stream writes its header, then each block's header and payload
// (or 1 MiB copy buffers when stored), and every write grows the file through
// the page maps and the free-space maps. The archive's maps, map chains and
// records are compared with a model of that sequence, and its stored bytes
// with the images the streams make.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sfs/SingleFileSystem.h"
#include "support/LayoutFiles.h"
#include "support/LayoutModel.h"
#include "support/PoolThreads.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

class TImportLayoutTest : public TTempDirTest {
 protected:
  void SetUp() override { SetClock([] { return int64_t{1600000000} * 1000000; }); }
  void TearDown() override { SetClock({}); }
};

TEST_F(TImportLayoutTest, PagesFollowTheWriteSequence) {
  for (const uint8_t Method : {0, 1, 7, 6}) {
    SCOPED_TRACE("method " + std::to_string(Method));
    const std::string Folder = FTemp.File("m" + std::to_string(Method));
    ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
    const std::vector<TLayoutFile> Files = LayoutFiles(Method);
    TLayoutModel Model;
    std::vector<std::vector<uint8_t>> Images;
    for (const TLayoutFile& F : Files) {
      WriteFileBytes(Folder + "/" + F.Name, F.Data);
      Images.push_back(ExpectedStoredImage(F.Data, Method));
      Model.AddFile(ExpectedWriteEnds(Images.back(), Method));
    }
    for (const int32_t Threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(Threads) + " threads");
      TPoolThreads Pool(Threads);
      const std::string Archive = FTemp.File("m" + std::to_string(Method) + "-" + std::to_string(Threads) + ".sfs");
      {
        TSingleFileSystem System(Archive, kModeCreate, "", "", "", Method);
        ASSERT_EQ(System.ImportFiles(Folder + "/", "", 0xFF, false, kImportOverwrite, false),
                  static_cast<int32_t>(Files.size()));
      }
      const TArchiveLayout Layout = ReadArchiveLayout(ReadFileBytes(Archive));
      EXPECT_EQ(CompareLayout(Model, Layout), "");
      ASSERT_EQ(Layout.Records.size(), Files.size());
      for (size_t I = 0; I < Files.size(); ++I) {
        EXPECT_EQ(Layout.Records[I].Name, Files[I].Name);
        EXPECT_TRUE(Layout.Stored[I] == Images[I]) << Files[I].Name;
      }
    }
  }
}

}  // namespace
}  // namespace sfs
