// Transactions of the container object: the bytes they leave, failures in
// the middle of a change, and what open handles see after a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/files/Env.h"
#include "support/ErrorText.h"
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

// Once an update has failed, what it would still do is thrown away by its
// Commit: the operations after the failure do nothing and say so at once.
TEST_F(TransactionTest, InsideAFailedUpdateChangesFailAtOnce) {
  TFaultyEnv Env;
  TContainerSettings Settings;
  Settings.Env = &Env;
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0, Settings);
    AddFiles(S, "old", 2, 0);
  }
  TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, Settings);
  const std::map<std::string, std::string> Before = Contents(S);
  S.BeginUpdate();
  // The first change of the update fails.
  Env.Plan->FailAfter = Env.Plan->Calls + 1;
  try {
    EXPECT_FALSE(S.ForceDirectories("a"));
  } catch (const Exception&) {
    // The directory raises when its page cannot be written.
  }
  EXPECT_TRUE(S.UpdateFailed());
  *Env.Plan = TFaultPlan{};
  const int Calls = Env.Plan->Calls;
  EXPECT_LT(S.FileCreate("new", "", "", ""), 0);
  EXPECT_FALSE(S.ForceDirectories("b"));
  EXPECT_FALSE(S.DeleteFile("old0"));
  EXPECT_EQ(S.FileSetAttr("old1", 1), -1);
  EXPECT_EQ(S.RenameFile("old1", "renamed"), ToCode(TResultCode::DataWrite));
  EXPECT_LT(S.FileOpen("old1", kModeReadWrite, "", "", ""), 0);
  EXPECT_EQ(S.LastError, ToCode(TResultCode::DataWrite));
  EXPECT_NE(ErrorText([&] { S.Compact(); }).find("could not be written"), std::string::npos);
  EXPECT_EQ(Env.Plan->Calls, Calls) << "nothing was read or written for them";
  // Reads go on.
  EXPECT_TRUE(S.FileExists("old1"));
  EXPECT_FALSE(S.FileExists("new"));
  EXPECT_FALSE(S.Commit());
  EXPECT_EQ(S.LastError, ToCode(TResultCode::DataWrite));
  EXPECT_EQ(Contents(S), Before);
  // The next update starts afresh.
  S.BeginUpdate();
  AddFiles(S, "next", 1, 0);
  EXPECT_TRUE(S.Commit());
  EXPECT_TRUE(S.FileExists("next0"));
}

// A rollback whose container cannot be read back leaves the object with
// managers that may hold the change just rolled back: nothing goes through
// them any more, and the archive keeps its last commit.
TEST_F(TransactionTest, AContainerNotReadBackAfterARollbackTakesNoMoreChanges) {
  TFaultyEnv Env;
  TContainerSettings Settings;
  Settings.Env = &Env;
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0, Settings);
    AddFiles(S, "old", 2, 0);
  }
  std::map<std::string, std::string> Before;
  {
    TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0);
    Before = Contents(S);
  }
  {
    TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, Settings);
    const int32_t Reader = S.FileOpen("old1", kModeReadOnly, "", "", "");
    ASSERT_GE(Reader, 0);
    S.BeginUpdate();
    AddFiles(S, "gone", 1, 0);
    ASSERT_TRUE(S.FileExists("gone0"));
    // Every transfer fails from here on: the rollback cannot read the container back.
    Env.Plan->FailAfter = Env.Plan->Calls + 1;
    Env.Plan->Persistent = true;
    S.Rollback();
    *Env.Plan = TFaultPlan{};
    EXPECT_TRUE(S.UpdateFailed());
    EXPECT_FALSE(S.FileExists("gone0"));
    EXPECT_FALSE(S.FileExists("old1"));
    std::vector<TEntryInfo> Entries;
    EXPECT_FALSE(S.ListFolder("\\", Entries));
    char Byte = 0;
    EXPECT_EQ(S.FileReadAt(Reader, 0, &Byte, 1), ToCode(TResultCode::UnknownHandle));
    EXPECT_LT(S.FileCreate("new", "", "", ""), 0);
    EXPECT_EQ(S.LastError, ToCode(TResultCode::DataWrite));
    EXPECT_LT(S.FileOpen("old1", kModeReadOnly, "", "", ""), 0);
    EXPECT_FALSE(S.ForceDirectories("d"));
    S.BeginUpdate();
    EXPECT_FALSE(S.Commit());
    EXPECT_FALSE(S.FlushAll());
  }
  EXPECT_FALSE(std::filesystem::exists(Path() + "-journal"));
  TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0);
  EXPECT_EQ(Contents(S), Before);
}

// A page that a change frees and then hands to new data held the freed
// file's bytes: it goes to the journal like any other before it is
// overwritten, so a rollback gives the file back.
TEST_F(TransactionTest, APageFreedAndReusedInOneChangeComesBackWithTheRollback) {
  auto Put = [](TSingleFileSystem& S, const std::string& Name, size_t Size, char Byte) {
    TSFSFileStream F(&S, Name, kModeCreate, {}, {}, {}, 0);
    const std::string Text(Size, Byte);
    F.Write(Text.data(), static_cast<int32_t>(Text.size()));
  };
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0);
    Put(S, "a", 100, 'a');
    Put(S, "freed", 60000, 'f');
    Put(S, "z", 100, 'z');  // behind it: the freed pages are not cut off the end
  }
  const std::vector<uint8_t> Committed = ReadFileBytes(Path());
  std::map<std::string, std::string> Before;
  {
    TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0);
    Before = Contents(S);
  }
  {
    TContainerSettings Small;
    Small.CacheBytes = 8 * kPage;  // the new file's pages go back before the rollback
    TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, Small);
    S.BeginUpdate();
    ASSERT_TRUE(S.DeleteFile("freed"));
    Put(S, "new", 60000, 'n');
    const std::vector<uint8_t> Now = ReadFileBytes(Path());
    ASSERT_EQ(Now.size(), Committed.size()) << "the new file took the freed pages";
    ASSERT_NE(Now, Committed) << "and they went back to the container before the rollback";
    S.Rollback();
  }
  EXPECT_EQ(ReadFileBytes(Path()), Committed);
  TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0);
  EXPECT_EQ(Contents(S), Before);
}

// Locks between processes (here: between containers of one process). After
// a commit the writer is back at Reserved: readers come in, writers do not.
TEST_F(TransactionTest, AWriterOpenAfterItsCommitLetsReadersInAndKeepsWritersOut) {
  { TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0); }
  TContainerSettings Quick;
  Quick.LockTimeoutMs = 100;
  TSingleFileSystem Writer(Path(), kModeReadWrite, "", "", "", 0, Quick);
  AddFiles(Writer, "w", 1, 0);
  ASSERT_TRUE(Writer.FileExists("w0"));
  {
    TSingleFileSystem Reader(Path(), kModeReadOnly, "", "", "", 0, Quick);
    EXPECT_TRUE(Reader.FileExists("w0"));
  }
  EXPECT_EQ(ErrorText([&] { TSingleFileSystem Other(Path(), kModeReadWrite, "", "", "", 0, Quick); }),
            "archive is in use");
  // And so after a change in an update of several operations.
  Writer.BeginUpdate();
  AddFiles(Writer, "u", 2, 0);
  ASSERT_TRUE(Writer.Commit());
  TSingleFileSystem Reader(Path(), kModeReadOnly, "", "", "", 0, Quick);
  EXPECT_TRUE(Reader.FileExists("u1"));
}

// A writer waiting for readers to finish before it overwrites the container
// holds Pending: a new reader is refused then, or a stream of readers that
// overlap would keep the writer waiting for ever.
TEST_F(TransactionTest, AReaderIsRefusedWhileAWriterWaitsToOverwrite) {
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0);
    AddFiles(S, "a", 1, 0);
  }
  TContainerSettings Quick;
  Quick.LockTimeoutMs = 50;
  auto First = std::make_unique<TSingleFileSystem>(Path(), kModeReadOnly, "", "", "", 0, Quick);
  TContainerSettings Patient;
  Patient.LockTimeoutMs = 20000;
  TSingleFileSystem Writer(Path(), kModeReadWrite, "", "", "", 0, Patient);
  std::atomic<bool> Done{false};
  bool Committed = false;
  std::thread Committer([&] {
    AddFiles(Writer, "w", 1, 0);
    Committed = Writer.FileExists("w0");
    Done = true;
  });
  // Once the writer waits, every new reader is refused until it is through.
  bool Refused = false;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Refused && !Done && std::chrono::steady_clock::now() < Deadline) {
    Refused = ErrorText([&] { TSingleFileSystem Reader(Path(), kModeReadOnly, "", "", "", 0, Quick); }) ==
              "archive is in use";
  }
  EXPECT_TRUE(Refused);
  EXPECT_FALSE(Done) << "the writer overwrote the container under a reader";
  First.reset();
  Committer.join();
  EXPECT_TRUE(Committed);
  TSingleFileSystem Reader(Path(), kModeReadOnly, "", "", "", 0, Quick);
  EXPECT_TRUE(Reader.FileExists("w0"));
}

}  // namespace
}  // namespace sfs
