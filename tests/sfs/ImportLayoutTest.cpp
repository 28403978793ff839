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
    // Appended, not "m" + ...: g++ 12 at -O3 takes that insert for a copy of an impossible size.
    std::string Name = "m";
    Name += std::to_string(Method);
    const std::string Folder = FTemp.File(Name);
    ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
    const std::vector<TLayoutFile> Files = LayoutFiles(Method);
    const TExpectedImport Expected = ExpectedImport(Files, Method);
    for (const TLayoutFile& F : Files) WriteFileBytes(Folder + "/" + F.Name, F.Data);
    for (const int32_t Threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(Threads) + " threads");
      TPoolThreads Pool(Threads);
      const std::string Archive = FTemp.File(Name + "-" + std::to_string(Threads) + ".sfs");
      {
        TSingleFileSystem System(Archive, kModeCreate, "", "", "", Method);
        ASSERT_EQ(System.ImportFiles(Folder + "/", "", 0xFF, false, kImportOverwrite, false),
                  static_cast<int32_t>(Files.size()));
      }
      ExpectArchiveHolds(Archive, Files, Expected);
    }
  }
}

// One write that stands for several leaves the bytes those writes leave,
// also where the writes cross extents and map pages of their own, begin in a
// shared extent, or grow the file within a page; ends outside the write are
// ignored.
TEST_F(TImportLayoutTest, OneWriteLeavesTheBytesOfTheWritesItStandsFor) {
  constexpr int64_t kPage = 4064;
  std::vector<uint8_t> Bytes(2 * 1016 * kPage + 5 * kPage);
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<uint8_t>(I * 7 + I / 4096);
  const std::vector<int64_t> Ends = {100, 128, 144, 7000, 7001, 3 * kPage, 1016 * kPage - 1, 1016 * kPage + 1,
                                     1017 * kPage, 2 * 1016 * kPage + kPage};
  auto Make = [&](const std::string& Name, bool InOne) {
    const std::string Archive = FTemp.File(Name);
    TSingleFileSystem System(Archive, kModeCreate, "", "", "", 0);
    // A small file first, so the large one starts in a shared extent.
    const int32_t Small = System.FileOpen("small", kModeCreate, "", "", "");
    EXPECT_EQ(System.FileWrite(Small, Bytes.data(), 9000), 9000);
    System.FileClose(Small);
    const int32_t H = System.FileOpen("large", kModeCreate, "", "", "");
    const auto Total = static_cast<int32_t>(Bytes.size());
    if (InOne) {
      std::vector<int64_t> WithStrays = Ends;
      WithStrays.insert(WithStrays.begin(), 0);
      WithStrays.push_back(Total);
      WithStrays.push_back(int64_t{Total} + 5 * kPage);
      EXPECT_EQ(System.FileWrite(H, Bytes.data(), Total, WithStrays), Total);
    } else {
      int64_t At = 0;
      for (const int64_t End : Ends) {
        EXPECT_EQ(System.FileWrite(H, Bytes.data() + At, static_cast<int32_t>(End - At)), End - At);
        At = End;
      }
      EXPECT_EQ(System.FileWrite(H, Bytes.data() + At, static_cast<int32_t>(Total - At)), Total - At);
    }
    System.FileClose(H);
    return ReadFileBytes(Archive);
  };
  const std::vector<uint8_t> Separate = Make("separate.sfs", false);
  const std::vector<uint8_t> InOne = Make("in-one.sfs", true);
  ASSERT_FALSE(Separate.empty());
  EXPECT_TRUE(Separate == InOne);
  // And not by chance: the same bytes in one plain write take other pages.
  const std::vector<uint8_t> Plain = [&] {
    const std::string Archive = FTemp.File("plain.sfs");
    {
      TSingleFileSystem System(Archive, kModeCreate, "", "", "", 0);
      const int32_t Small = System.FileOpen("small", kModeCreate, "", "", "");
      System.FileWrite(Small, Bytes.data(), 9000);
      System.FileClose(Small);
      const int32_t H = System.FileOpen("large", kModeCreate, "", "", "");
      System.FileWrite(H, Bytes.data(), static_cast<int32_t>(Bytes.size()));
      System.FileClose(H);
    }
    return ReadFileBytes(Archive);
  }();
  EXPECT_FALSE(Plain == Separate);
}

}  // namespace
}  // namespace sfs
