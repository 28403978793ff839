// Transactions of the container object: the bytes they leave, failures in
// the middle of a change, and what open handles see after a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "support/FaultyFile.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

constexpr int32_t kPage = 4096;

class TransactionTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& Name = "c.sfs") const { return Dir.Path() + "/" + Name; }
  TTempDir Dir;
};

// The same operations with a commit per call, with one update, and with a
// cache so small that pages go back early, leave the same bytes.
TEST_F(TransactionTest, TransactionsLeaveTheBytesOfWritingThrough) {
  SetClock([] { return int64_t{1709632800} * 1000000; });
  auto Build = [&](const std::string& Name, bool OneUpdate, int64_t Cache) {
    TContainerSettings Settings;
    Settings.CacheBytes = Cache;
    TSingleFileSystem S(Path(Name), kModeCreate, "", "", "", 0, Settings);
    if (OneUpdate) S.BeginUpdate();
    S.ForceDirectories("a\\b");
    for (int I = 0; I < 12; ++I) {
      TSFSFileStream F(&S, "a\\b\\f" + std::to_string(I), kModeCreate, {}, {}, {}, I % 3 == 0 ? 1 : 0);
      const std::string Text(static_cast<size_t>(3000 * I + 17), static_cast<char>('a' + I));
      F.Write(Text.data(), static_cast<int32_t>(Text.size()));
    }
    S.DeleteFile("a\\b\\f11");
    S.DeleteFile("a\\b\\f4");
    {
      TSFSFileStream F(&S, "g", kModeCreate, {}, {}, {}, 7);
      const std::string Text(70000, 'g');
      F.Write(Text.data(), static_cast<int32_t>(Text.size()));
    }
    if (OneUpdate) {
      EXPECT_TRUE(S.Commit());
    }
  };
  Build("each.sfs", false, 8 << 20);
  Build("one.sfs", true, 8 << 20);
  Build("small.sfs", true, 16 * kPage);
  SetClock(nullptr);
  const std::vector<uint8_t> Each = ReadFileBytes(Path("each.sfs"));
  EXPECT_EQ(ReadFileBytes(Path("one.sfs")), Each);
  const std::vector<uint8_t> Small = ReadFileBytes(Path("small.sfs"));
  EXPECT_EQ(Small.size(), Each.size());
  const auto Diff = std::mismatch(Small.begin(), Small.end(), Each.begin(), Each.end());
  EXPECT_TRUE(Diff.first == Small.end()) << "first difference at byte " << (Diff.first - Small.begin());
}

}  // namespace
}  // namespace sfs
