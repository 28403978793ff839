#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/ContainerReplay.h"
#include "fuzz/ContainerSeeds.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

using fuzzing::ReadWholeFile;

// Replays tests/data/container-corpus/ through the fuzz target's own steps
// (open read-only as given and with checksums recomputed, open a copy for
// writing, walk, read, change, reopen): only sfs::Exception may come out of
// the library, and a read-only open must not change a byte. The inputs are
// hostile containers the fuzzer made, cut down to what keeps their outcome,
// one per rejection or repair path they reach (each named after it). Two
// once failed: page-count-inside-an-extent made a write hand out the
// container's own map and directory pages, and part-longer-than-its-size made
// the harness restamp the checksums of later parts at the wrong offsets.
TEST(ContainerCorpus, EveryFileReplaysWithoutFault) {
  const std::filesystem::path Dir = std::filesystem::path(SFS_TEST_DATA_DIR) / "container-corpus";
  TTempDir Temp;
  int Files = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
    if (!Entry.is_regular_file()) continue;
    SCOPED_TRACE(Entry.path().filename().string());
    ++Files;
    fuzzing::TInputReport Report;
    EXPECT_NO_THROW(Report = fuzzing::ReplayInput(Temp.Path(), ReadWholeFile(Entry.path())));
    EXPECT_FALSE(Report.ReadOnlyChangedBytes);
  }
  EXPECT_GT(Files, 0);
}

// The seeds are sound containers: the replay must reach every file and read
// it whole, or a fuzzer built on it would only ever see the front door.
class TContainerSeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TTempDir Temp;
    FSeeds = new std::vector<fuzzing::TContainerSeed>(fuzzing::MakeContainerSeeds(Temp.Path()));
  }
  static void TearDownTestSuite() {
    delete FSeeds;
    FSeeds = nullptr;
  }
  static std::vector<fuzzing::TContainerSeed>* FSeeds;
  TTempDir FTemp;
};
std::vector<fuzzing::TContainerSeed>* TContainerSeedTest::FSeeds = nullptr;

TEST_F(TContainerSeedTest, ReplayReadsEveryFileOfEachSeed) {
  ASSERT_EQ(FSeeds->size(), 7u);
  for (const fuzzing::TContainerSeed& Seed : *FSeeds) {
    SCOPED_TRACE(Seed.Name);
    const std::vector<std::string> Parts = fuzzing::SplitParts(Seed.Data);
    EXPECT_EQ(Parts.size(), Seed.Name == "seed-multipart" ? 4u : 1u);
    fuzzing::WriteParts(FTemp.Path(), "c.sfs", Parts);
    std::map<std::string, std::string> Contents;
    fuzzing::TReplayOptions Read;
    Read.Contents = &Contents;
    const fuzzing::TReplayResult R = fuzzing::ReplayContainer(FTemp.File("c.sfs"), kModeReadOnly, Read);
    EXPECT_TRUE(R.Opened) << R.OpenError;
    EXPECT_EQ(R.FileErrors, 0u);
    EXPECT_EQ(Contents, Seed.Contents);
  }
}

TEST_F(TContainerSeedTest, RestampingLeavesSoundContainersAlone) {
  for (const fuzzing::TContainerSeed& Seed : *FSeeds) {
    SCOPED_TRACE(Seed.Name);
    const std::vector<std::string> Parts = fuzzing::SplitParts(Seed.Data);
    std::vector<std::string> Restamped = Parts;
    fuzzing::RestampChecksums(Restamped);
    EXPECT_TRUE(Restamped == Parts);
  }
}

TEST_F(TContainerSeedTest, RestampingLetsChangedPagesThrough) {
  // A changed header byte (DefaultCompression) and directory record byte (the
  // first record's attributes): without new checksums the container does not
  // open; with them it does.
  constexpr size_t kLogical = 280, kPage = 4096;
  const fuzzing::TContainerSeed& Seed = (*FSeeds)[0];
  for (size_t Changed : {kLogical + 225, size_t{0}}) {
    std::vector<std::string> Parts = fuzzing::SplitParts(Seed.Data);
    if (Changed == 0) {
      const auto FirstDirPage = static_cast<size_t>(GetLE32(reinterpret_cast<const uint8_t*>(&Parts[0][kLogical + 40])));
      Changed = kLogical + FirstDirPage * kPage + 32 + 36;
    }
    SCOPED_TRACE(Changed);
    Parts[0][Changed] ^= 0x20;
    fuzzing::WriteParts(FTemp.Path(), "c.sfs", Parts);
    EXPECT_FALSE(fuzzing::ReplayContainer(FTemp.File("c.sfs"), kModeReadOnly).Opened);
    fuzzing::RestampChecksums(Parts);
    fuzzing::WriteParts(FTemp.Path(), "c.sfs", Parts);
    EXPECT_TRUE(fuzzing::ReplayContainer(FTemp.File("c.sfs"), kModeReadOnly).Opened);
  }
}

TEST_F(TContainerSeedTest, WritablePassChangesEachSeedAsPlanned) {
  // The changes of the writable pass, checked on sound containers: a new file
  // of 3,000 bytes (written, extended over a gap, cut), one file cut to the
  // first half of its bytes plus 50 of those written into its middle, one
  // file deleted, and the import source under \fuzz-import. The new file's
  // method cycles through 0, 1 and 7.
  const std::vector<uint8_t> Bytes = fuzzing::detail::ModifyBytes();
  const std::string Patch(Bytes.begin(), Bytes.begin() + 50);
  const std::map<std::string, std::string> Added{
      {"\\fuzz-new\\file", std::string(Bytes.begin(), Bytes.begin() + 3000)},
      {"\\fuzz-import\\a.txt", std::string(100, 'a')},
      {"\\fuzz-import\\empty", ""},
      {"\\fuzz-import\\sub\\c.bin", std::string(Bytes.begin(), Bytes.end())}};
  TTempDir Source;
  constexpr uint8_t kMethods[] = {0, 1, 7};
  for (size_t I = 0; I < FSeeds->size(); ++I) {
    const fuzzing::TContainerSeed& Seed = (*FSeeds)[I];
    SCOPED_TRACE(Seed.Name);
    fuzzing::WriteParts(FTemp.Path(), "c.sfs", fuzzing::SplitParts(Seed.Data));
    fuzzing::TReplayOptions Change;
    Change.Modify = true;
    Change.Method = kMethods[I % 3];
    Change.ImportSource = Source.Path();
    fuzzing::MakeImportSource(Source.Path());
    const fuzzing::TReplayResult Written = fuzzing::ReplayContainer(FTemp.File("c.sfs"), kModeReadWrite, Change);
    EXPECT_TRUE(Written.Opened) << Written.OpenError;
    EXPECT_EQ(Written.FileErrors, 0u);

    std::map<std::string, std::string> Contents;
    fuzzing::TReplayOptions Read;
    Read.Contents = &Contents;
    const fuzzing::TReplayResult Reopened = fuzzing::ReplayContainer(FTemp.File("c.sfs"), kModeReadOnly, Read);
    EXPECT_EQ(Reopened.FileErrors, 0u);
    for (const auto& [Path, Expected] : Added) EXPECT_EQ(Contents[Path], Expected) << Path;
    int Deleted = 0, Cut = 0;
    for (const auto& [Path, Original] : Seed.Contents) {
      const auto It = Contents.find(Path);
      if (It == Contents.end()) {
        ++Deleted;
      } else if (It->second != Original) {
        EXPECT_EQ(It->second, Original.substr(0, Original.size() / 2) + Patch) << Path;
        ++Cut;
      }
    }
    // With one file, the file cut is the file deleted.
    EXPECT_EQ(Deleted, 1);
    EXPECT_EQ(Cut, Seed.Contents.size() > 1 ? 1 : 0);
    EXPECT_EQ(Contents.size(), Seed.Contents.size() + Added.size() - 1);
  }
}

TEST_F(TContainerSeedTest, InputReplayOfASeedIsClean) {
  for (const fuzzing::TContainerSeed& Seed : *FSeeds) {
    SCOPED_TRACE(Seed.Name);
    const fuzzing::TInputReport Report = fuzzing::ReplayInput(FTemp.Path(), Seed.Data);
    EXPECT_FALSE(Report.ReadOnlyChangedBytes);
    EXPECT_EQ(Report.Raw.FileErrors, 0u);
    EXPECT_TRUE(Report.Reopened.Opened);
    EXPECT_EQ(Report.Reopened.FileErrors, 0u);
  }
}

}  // namespace
}  // namespace sfs
