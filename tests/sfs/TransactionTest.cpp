// Transactions of the container object: the bytes they leave, failures in
// the middle of a change, and what open handles see after a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/files/Env.h"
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

// Every file the container holds, by path, with its contents.
std::map<std::string, std::string> Contents(TSingleFileSystem& S, const std::string& Folder = "\\") {
  std::map<std::string, std::string> Out;
  std::vector<TEntryInfo> Entries;
  EXPECT_TRUE(S.ListFolder(Folder, Entries));
  for (const TEntryInfo& E : Entries) {
    if (E.IsDirectory) {
      Out[E.Path + "\\"] = "";
      Out.merge(Contents(S, E.Path));
      continue;
    }
    TSFSFileStream F(&S, E.Path, kModeReadOnly, {}, {}, {}, 0);
    std::string Bytes(static_cast<size_t>(F.GetSize()), '\0');
    F.Read(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    Out[E.Path] = Bytes;
  }
  return Out;
}

// Host files that fail as the shared plan says.
class TFaultyEnv final : public TEnv {
 public:
  std::unique_ptr<TSFSAbstractFile> NewFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                            bool Memory) override {
    return std::make_unique<TFaultyFile>(TEnv::NewFile(Path, ReadOnly, Exclusive, Memory), Plan);
  }
  std::shared_ptr<TFaultPlan> Plan = std::make_shared<TFaultPlan>();
};

void AddFiles(TSingleFileSystem& S, const std::string& Prefix, int Count, uint8_t Method) {
  for (int I = 0; I < Count; ++I) {
    TSFSFileStream F(&S, Prefix + std::to_string(I), kModeCreate, {}, {}, {}, Method);
    const std::string Text(static_cast<size_t>(5000 * I + 100), static_cast<char>('k' + I));
    F.Write(Text.data(), static_cast<int32_t>(Text.size()));
  }
}

// A write error or a full disk anywhere in an update: the update reports
// failure, the container holds exactly the last commit, and it goes on.
TEST_F(TransactionTest, AFailureInsideAnUpdateLeavesTheLastCommit) {
  TFaultyEnv Env;
  TContainerSettings Settings;
  Settings.Env = &Env;
  Settings.CacheBytes = 12 * kPage;  // pages also go back before the commit
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0, Settings);
    AddFiles(S, "old", 4, 1);
    S.DeleteFile("old1");
  }
  std::map<std::string, std::string> Before;
  {
    TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0, Settings);
    Before = Contents(S);
  }
  // How many transfers a whole update takes, to spread the faults over.
  int Transfers = 0;
  {
    TSingleFileSystem S(Path("count.sfs"), kModeCreate, "", "", "", 0);
  }
  {
    std::filesystem::copy_file(Path(), Path("count.sfs"), std::filesystem::copy_options::overwrite_existing);
    TSingleFileSystem S(Path("count.sfs"), kModeReadWrite, "", "", "", 0, Settings);
    Env.Plan->Calls = 0;
    S.BeginUpdate();
    AddFiles(S, "new", 6, 7);
    S.DeleteFile("old3");
    ASSERT_TRUE(S.Commit());
    Transfers = Env.Plan->Calls;
  }
  ASSERT_GT(Transfers, 20);
  struct TCase {
    const char* Kind;
    bool DiskFull;
  };
  for (const TCase C : {TCase{"write error", false}, TCase{"full disk", true}}) {
    for (int Point = 1; Point < Transfers; Point += std::max(1, Transfers / 12)) {
      SCOPED_TRACE(std::string(C.Kind) + " at transfer " + std::to_string(Point));
      std::filesystem::copy_file(Path(), Path("work.sfs"), std::filesystem::copy_options::overwrite_existing);
      *Env.Plan = TFaultPlan{};
      bool Committed = false;
      bool DiskFullFired = false;
      {
        TSingleFileSystem S(Path("work.sfs"), kModeReadWrite, "", "", "", 0, Settings);
        S.OnDiskFull = [&](TSingleFileSystem&) { DiskFullFired = true; };
        if (C.DiskFull)
          Env.Plan->RoomLimit = static_cast<int64_t>(std::filesystem::file_size(Path("work.sfs"))) + Point * 512;
        else
          Env.Plan->FailAfter = Env.Plan->Calls + Point;
        S.BeginUpdate();
        try {
          AddFiles(S, "new", 6, 7);
          S.DeleteFile("old3");
        } catch (const Exception&) {
          // A stream raises on a failed write; the update is lost all the same.
        }
        Committed = S.Commit();
        const int32_t Error = S.LastError;
        *Env.Plan = TFaultPlan{};
        if (!Committed) {
          EXPECT_EQ(Contents(S), Before) << "in memory";
          if (C.DiskFull) {
            EXPECT_TRUE(DiskFullFired);
            EXPECT_EQ(Error, ToCode(TResultCode::ContainerFull));
          }
          // The container takes the next change.
          AddFiles(S, "after", 1, 0);
          EXPECT_TRUE(S.FileExists("after0"));
        }
      }
      EXPECT_FALSE(std::filesystem::exists(Path("work.sfs-journal")));
      TSingleFileSystem S(Path("work.sfs"), kModeReadOnly, "", "", "", 0);
      std::map<std::string, std::string> Now = Contents(S);
      if (!Committed) {
        Now.erase("\\after0");
        EXPECT_EQ(Now, Before);
      } else {
        EXPECT_EQ(Now.count("\\new5"), 1u);
      }
    }
  }
}

// A rollback takes with it the handles that wrote; the others read on.
TEST_F(TransactionTest, HandlesThatWroteGoWithTheRollback) {
  TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0);
  AddFiles(S, "a", 1, 0);
  const int32_t Reader = S.FileOpen("a0", 0, "", "", "");
  ASSERT_GE(Reader, 0);
  S.BeginUpdate();
  const int32_t Writer = S.FileOpen("b", kModeCreate, "", "", "");
  ASSERT_GE(Writer, 0);
  EXPECT_EQ(S.FileWrite(Writer, "bbbb", 4), 4);
  S.Rollback();
  EXPECT_FALSE(S.FileExists("b"));
  EXPECT_EQ(S.FileWrite(Writer, "bbbb", 4), 0) << "the writer's handle is gone";
  char Buffer[100];
  EXPECT_EQ(S.FileRead(Reader, Buffer, 100), 100);
  EXPECT_EQ(Buffer[0], 'k');
  S.FileClose(Reader);
  EXPECT_TRUE(S.DeleteFile("a0")) << "the reader's open count came back once, and went with its close";
  // Updates nest; the outermost commit writes.
  S.BeginUpdate();
  S.BeginUpdate();
  AddFiles(S, "c", 1, 0);
  EXPECT_TRUE(S.Commit());
  EXPECT_EQ(S.UpdateDepth(), 1);
  EXPECT_TRUE(S.Commit());
  EXPECT_FALSE(S.Commit()) << "no update open";
  EXPECT_TRUE(S.FileExists("c0"));
}

}  // namespace
}  // namespace sfs
