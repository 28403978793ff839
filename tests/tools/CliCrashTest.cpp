// The sfs program killed, starved of disk space and run beside other users of
// the same archive: the archive always opens, checks clean, and holds either
// everything it held before the command or everything the command made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CliRunner.h"
#include "sfs/ContainerCheck.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

// Path inside the archive -> contents.
using TManifest = std::map<std::string, std::string>;

void WriteText(const std::string& Path, const std::string& Text) {
  fs::create_directories(fs::path(Path).parent_path());
  WriteFileBytes(Path, std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

std::string Noise(size_t Size, uint32_t Seed) {
  std::string S(Size, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (char& C : S) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    C = static_cast<char>(X);
  }
  return S;
}

void Walk(TSingleFileSystem& System, const std::string& Folder, TManifest& Out) {
  std::vector<TEntryInfo> Entries;
  ASSERT_TRUE(System.ListFolder(Folder, Entries));
  for (const TEntryInfo& E : Entries) {
    if (E.IsDirectory) {
      Out[E.Path + "\\"] = "";
      Walk(System, E.Path, Out);
      continue;
    }
    TSFSFileStream Stream(&System, E.Path, kModeReadOnly, {}, {}, {}, 0);
    std::string Bytes(static_cast<size_t>(Stream.GetSize()), '\0');
    ASSERT_EQ(Stream.Read(Bytes.data(), static_cast<int32_t>(Bytes.size())), static_cast<int32_t>(Bytes.size()));
    Out[E.Path] = std::move(Bytes);
  }
}

TManifest ManifestOf(const std::string& Archive) {
  TSingleFileSystem System(Archive, kModeReadOnly, "", "", "", 0);
  TManifest M;
  Walk(System, "\\", M);
  return M;
}

// SFS_CRASH_SWEEP=full (scripts/crash-sweep.sh) kills and starves at many more points.
int Scaled(int Points) {
  const char* Mode = std::getenv("SFS_CRASH_SWEEP");
  return Mode != nullptr && std::string(Mode) == "full" ? Points * 8 : Points;
}

class CliCrashTest : public ::testing::Test {
 protected:
  std::string Disk(const std::string& Name) const { return Dir.Path() + "/" + Name; }
  std::string Archive() const { return Disk("resources.sfs"); }

  static void MustRun(const std::vector<std::string>& Args) {
    const TRunResult R = RunSfs(Args);
    ASSERT_EQ(R.Code, 0) << R.Err;
  }

  // A tree of small files and one that spans many pages.
  void MakeTree(const std::string& Root, uint32_t Seed) {
    for (int I = 0; I < 24; ++I)
      WriteText(Disk(Root + "/d" + std::to_string(I % 4) + "/f" + std::to_string(I) + ".txt"),
                Noise(static_cast<size_t>(100 + I * 300), Seed + static_cast<uint32_t>(I)));
    WriteText(Disk(Root + "/big.bin"), Noise(3 << 20, Seed));
  }

  // Runs Command on a fresh copy of Base (state Before) once to learn its
  // result and its duration, then again killed at points across that time.
  // Every run must leave Before or After, openable by a plain listing.
  // SameContents: the command changes how the archive is stored, not what it holds.
  void SweepKills(const std::vector<std::string>& Command, int Points, bool SameContents = false) {
    const std::string Base = Disk("base.sfs");
    fs::copy_file(Archive(), Base, fs::copy_options::overwrite_existing);
    const TManifest Before = ManifestOf(Archive());
    const auto Start = std::chrono::steady_clock::now();
    MustRun(Command);
    const auto Took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start);
    const TManifest After = ManifestOf(Archive());
    if (SameContents) {
      ASSERT_EQ(Before, After);
    } else {
      ASSERT_NE(Before, After);
    }
    int SawBefore = 0, SawAfter = 0;
    for (int K = 0; K < Points; ++K) {
      fs::copy_file(Base, Archive(), fs::copy_options::overwrite_existing);
      const int64_t At = Took.count() * (K + 1) / (Points + 1);
      const TRunResult Killed = RunSfsKilled(Command, At);
      // A plain read-only listing recovers what the kill left.
      const TRunResult List = RunSfs({"ls", "-R", Archive()});
      ASSERT_EQ(List.Code, 0) << "kill at " << At << " us: " << List.Err;
      // A journal cut short before the archive was touched may stay: it is
      // never applied, and the next writer removes it.
      EXPECT_FALSE(TSingleFileSystem::NeedsRecovery(Archive())) << "kill at " << At << " us";
      const TManifest Now = ManifestOf(Archive());
      const bool IsBefore = Now == Before;
      const bool IsAfter = Now == After;
      EXPECT_TRUE(IsBefore || IsAfter) << "kill at " << At << " us left a mixed archive";
      if (Killed.Code == 0) {
        EXPECT_TRUE(IsAfter) << "the command said it was done";
      }
      SawBefore += IsBefore;
      SawAfter += IsAfter;
      EXPECT_TRUE(CheckContainer(Archive(), "").Findings.empty()) << "kill at " << At << " us";
    }
    // The sweep reached into the command, not only before or after it.
    if (!SameContents) {
      EXPECT_GT(SawBefore, 0);
    }
  }

  TTempDir Dir;
};

TEST_F(CliCrashTest, KilledAddRemoveAndPatchLeaveTheArchiveWhole) {
  MustRun({"create", Archive()});
  MakeTree("old", 1);
  MustRun({"add", Archive(), Disk("old")});
  WriteText(Disk("payload/Attributes.xml"), Noise(9000, 7));
  MakeTree("new", 2);
  SweepKills({"add", Archive(), Disk("new")}, Scaled(6));
  SweepKills({"rm", "-r", Archive(), "old"}, Scaled(5));
  SweepKills({"patch", Archive(), "--payload", Disk("payload/Attributes.xml")}, Scaled(4));
}

TEST_F(CliCrashTest, KilledCompactLeavesTheArchiveWhole) {
  MustRun({"create", Archive()});
  MakeTree("old", 3);
  MakeTree("keep", 4);
  MustRun({"add", Archive(), Disk("old"), Disk("keep")});
  MustRun({"rm", "-r", Archive(), "old"});
  SweepKills({"compact", Archive()}, Scaled(5), true);
}

TEST_F(CliCrashTest, AFullDiskAtAnyPointChangesNothing) {
  MustRun({"create", Archive(), "--method", "zlib-fast"});
  MakeTree("old", 3);
  MustRun({"add", Archive(), Disk("old")});
  MakeTree("new", 4);
  const std::string Base = Disk("base.sfs");
  fs::copy_file(Archive(), Base);
  const TManifest Before = ManifestOf(Archive());
  const int64_t From = static_cast<int64_t>(fs::file_size(Base));
  MustRun({"add", Archive(), Disk("new")});
  const TManifest After = ManifestOf(Archive());
  // The journal may grow past the archive's own size: sweep up to both.
  const int64_t To = static_cast<int64_t>(fs::file_size(Archive())) + (1 << 20);
  // (No limit below the base: the program's own output goes to files too.)
  const int Points = Scaled(8);
  for (int K = 0; K <= Points; ++K) {
    fs::copy_file(Base, Archive(), fs::copy_options::overwrite_existing);
    const int64_t Limit = From + (To - From) * K / Points;
    const TRunResult R = RunSfs({"add", Archive(), Disk("new")}, {}, Limit);
    const TManifest Now = ManifestOf(Archive());
    if (R.Code == 0) {
      EXPECT_EQ(Now, After) << "limit " << Limit;
    } else {
      EXPECT_EQ(Now, Before) << "limit " << Limit << ": " << R.Err;
      EXPECT_NE(R.Err.find("the archive is unchanged"), std::string::npos) << "limit " << Limit << ": " << R.Err;
    }
    EXPECT_FALSE(fs::exists(Archive() + "-journal"));
    EXPECT_TRUE(CheckContainer(Archive(), "").Findings.empty()) << "limit " << Limit;
  }
}

TEST_F(CliCrashTest, OneWriterAtATimeAndReadersSeeWholeChanges) {
  MustRun({"create", Archive()});
  WriteText(Disk("a.txt"), "first writer");
  WriteText(Disk("b.txt"), "second writer");
  WriteText(Disk("x.txt"), std::string(20000, '0'));
  MustRun({"add", Archive(), Disk("x.txt")});
  {
    // A writer holds the archive: another one gives up after its wait,
    // changing nothing, while readers go on reading.
    TSingleFileSystem Holder(Archive(), kModeReadWrite, "", "", "", 0);
    const TRunResult R = RunSfs({"--wait", "0.2", "add", Archive(), Disk("a.txt")});
    EXPECT_EQ(R.Code, 2);
    EXPECT_EQ(R.Err, "sfs: " + Archive() + ": archive is in use\n");
    EXPECT_EQ(RunSfs({"cat", Archive(), "x.txt"}).Out, std::string(20000, '0'));
  }
  EXPECT_EQ(ManifestOf(Archive()).count("\\a.txt"), 0u);

  // Two writers started together both finish, one after the other.
  TRunResult First, Second;
  std::thread T([&] { First = RunSfs({"--wait", "60", "add", Archive(), Disk("a.txt")}); });
  Second = RunSfs({"--wait", "60", "add", Archive(), Disk("b.txt")});
  T.join();
  EXPECT_EQ(First.Code, 0) << First.Err;
  EXPECT_EQ(Second.Code, 0) << Second.Err;
  const TManifest Both = ManifestOf(Archive());
  EXPECT_EQ(Both.at("\\a.txt"), "first writer");
  EXPECT_EQ(Both.at("\\b.txt"), "second writer");

  // A writer replaces x.txt again and again; every reader sees one whole version.
  std::atomic<bool> Done{false};
  std::thread Writer([&] {
    for (char V = '1'; V <= '6'; ++V) {
      TSingleFileSystem System(Archive(), kModeReadWrite, "", "", "", 0, {.LockTimeoutMs = 60000});
      System.BeginUpdate();
      {
        TSFSFileStream S(&System, "x.txt", kModeCreate, {}, {}, {}, 0);
        const std::string Text(20000, V);
        S.Write(Text.data(), static_cast<int32_t>(Text.size()));
      }
      EXPECT_TRUE(System.Commit());
    }
    Done = true;
  });
  int Reads = 0;
  while (!Done || Reads < 3) {
    const TRunResult R = RunSfs({"--wait", "60", "cat", Archive(), "x.txt"});
    ASSERT_EQ(R.Code, 0) << R.Err;
    ASSERT_EQ(R.Out.size(), 20000u);
    EXPECT_EQ(R.Out, std::string(20000, R.Out[0]));
    ++Reads;
  }
  Writer.join();
}

}  // namespace
}  // namespace sfs
