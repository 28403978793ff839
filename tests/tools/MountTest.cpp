// sfs mount, driven through the kernel: a scratch folder is mounted, used by
// plain system calls and unmounted again. Where FUSE cannot mount here the
// tests skip and say why. A watchdog unmounts and kills the mount if a test
// stalls, so a hung file system never hangs the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliRunner.h"
#include "platform/DiskFolder.h"
#include "platform/FileTime.h"
#include "sfs/ContainerCheck.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

constexpr int kWatchdogSeconds = 120;
const std::string kPassword = "mount secret";

TBytes Noise(size_t N, uint32_t Seed) {
  TBytes B(N);
  std::mt19937 R(Seed);
  for (auto& X : B) X = static_cast<uint8_t>(R());
  return B;
}

TBytes Words(size_t N, uint32_t Seed) {
  TBytes B(N);
  std::mt19937 R(Seed);
  for (auto& X : B) X = static_cast<uint8_t>("abcdefgh \n"[R() % 10]);
  return B;
}

TBytes ReadPath(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

void WritePath(const std::string& Path, const TBytes& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

bool IsMounted(const std::string& Dir) {
  std::ifstream In("/proc/self/mountinfo");
  for (std::string Line; std::getline(In, Line);)
    if (Line.find(" " + Dir + " ") != std::string::npos) return true;
  return false;
}

// Why FUSE cannot be used here, or empty.
std::string FuseUnusableReason() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
  return {};
}

// fusermount3 may fail where the mount is gone already (cleaning up after a
// failure); whether it went shows in IsMounted or the mount's exit code.
void FuseUnmount(const std::string& Dir, bool Lazy) {
  const std::string Cmd = std::string("fusermount3 -u ") + (Lazy ? "-z " : "") + "'" + Dir + "' >/dev/null 2>&1";
  if (::system(Cmd.c_str()) == -1) ADD_FAILURE() << "cannot run fusermount3";
}

class MountTest : public TTempDirTest {
 protected:
  void SetUp() override {
    TTempDirTest::SetUp();
    if (const std::string Why = FuseUnusableReason(); !Why.empty()) GTEST_SKIP() << "FUSE not usable here: " << Why;
    FDir = FTemp.File("mnt");
    fs::create_directories(FDir);
    FWatchdog = std::thread([this] {
      std::unique_lock Lock(FWatchLock);
      if (!FWatchDone.wait_for(Lock, std::chrono::seconds(kWatchdogSeconds), [this] { return FStop; })) {
        ADD_FAILURE() << "the test stalled: unmounting";
        FuseUnmount(FDir, true);
        if (FPid > 0) ::kill(FPid, SIGKILL);
      }
    });
  }

  void TearDown() override {
    if (FWatchdog.joinable()) {
      if (FPid > 0) {
        FuseUnmount(FDir, true);
        WaitChild(true);
      }
      // A mount in the background that a failed assertion left standing.
      if (IsMounted(FDir)) FuseUnmount(FDir, true);
      {
        std::lock_guard Lock(FWatchLock);
        FStop = true;
      }
      FWatchDone.notify_all();
      FWatchdog.join();
    }
    TTempDirTest::TearDown();
  }

  std::string Archive() const { return FTemp.File("a.sfs"); }
  std::string At(const std::string& Rel) const { return FDir + "/" + Rel; }

  // docs/big.bin (stored, several pages), docs/text.txt (zlib, several
  // blocks), .hid (hidden), ro.txt (read-only), with a known write time.
  void MakeArchive(const std::string& Password = {}) {
    FBig = Noise(3'000'000, 1);
    FText = Words(1'300'000, 2);
    TSingleFileSystem S(Archive(), kModeCreate, Password, "", "", 0);
    ASSERT_TRUE(S.ForceDirectories("docs"));
    const struct {
      const char* Name;
      const TBytes* Bytes;
      uint8_t Method;
      int32_t Attributes;
    } kFiles[] = {{"/docs/big.bin", &FBig, 0, kAttrArchive},
                  {"/docs/text.txt", &FText, 1, kAttrArchive},
                  {"/.hid", &FText, 0, kAttrArchive | kAttrHidden},
                  {"/ro.txt", &FText, 7, kAttrArchive | kAttrReadOnly}};
    for (const auto& F : kFiles) {
      {
        TSFSFileStream W(&S, F.Name, kModeCreate, "", "", "", F.Method);
        W.WriteBuffer(F.Bytes->data(), static_cast<int32_t>(F.Bytes->size()));
      }
      ASSERT_EQ(S.FileSetAttr(F.Name, F.Attributes), 0);
      ASSERT_EQ(S.SetLastWriteTime(F.Name, UnixMicrosToFileTime(kWhen * 1000000)), 0);
    }
  }

  // Starts `sfs mount -f` and waits until the folder is mounted. False when
  // it is not: the test is skipped where FUSE cannot mount, else failed.
  // With a Terminal, standard error goes to that pseudo-terminal instead of the log.
  void Mount(std::vector<std::string> Extra, bool& Ok, int Terminal = -1) {
    Ok = false;
    FPid = ::fork();
    ASSERT_GE(FPid, 0);
    if (FPid == 0) {
      const int Log = ::open(FTemp.File("mount.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(Log, 1);
      ::dup2(Terminal >= 0 ? Terminal : Log, 2);
      ::setsid();
      std::vector<std::string> Args = {SFS_CLI_PATH, "mount", "-f", Archive(), FDir};
      Args.insert(Args.end(), Extra.begin(), Extra.end());
      std::vector<char*> Argv;
      for (std::string& A : Args) Argv.push_back(A.data());
      Argv.push_back(nullptr);
      ::execv(Argv[0], Argv.data());
      ::_exit(127);
    }
    for (int I = 0; I < 400 && !IsMounted(FDir); ++I) {
      int Status = 0;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        const std::string Log = ReadPathText(FTemp.File("mount.log"));
        if (Log.find("cannot mount") != std::string::npos) GTEST_SKIP() << "FUSE not usable here: " << Log;
        FAIL() << "the mount ended: " << Log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(IsMounted(FDir)) << "not mounted in time: " << ReadPathText(FTemp.File("mount.log"));
    Ok = true;
  }

  static std::string ReadPathText(const std::string& Path) {
    const TBytes B = ReadPath(Path);
    return std::string(B.begin(), B.end());
  }

  // Unmounts and returns the mount's exit code.
  int Unmount() {
    FuseUnmount(FDir, false);
    return WaitChild(false);
  }

  int WaitChild(bool Kill) {
    if (FPid <= 0) return -1;
    for (int I = 0; I < 200; ++I) {
      int Status = 0;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      if (Kill && I == 20) ::kill(FPid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(FPid, SIGKILL);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    FPid = -1;
    return -1;
  }

  static constexpr int64_t kWhen = 1'600'000'000;  // even seconds, as the archive keeps times
  std::string FDir;
  pid_t FPid = -1;
  TBytes FBig, FText;
  std::thread FWatchdog;
  std::mutex FWatchLock;
  std::condition_variable FWatchDone;
  bool FStop = false;
};

// In the foreground on a terminal the mount says that it stands and how it ends; in a log it says nothing.
TEST_F(MountTest, AForegroundMountOnATerminalSaysHowToEndIt) {
  MakeArchive();
  for (const bool Writable : {false, true}) {
    SCOPED_TRACE(Writable);
    int Master = -1, Slave = -1;
    ASSERT_EQ(::openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
    bool Mounted = false;
    Mount(Writable ? std::vector<std::string>{"--rw"} : std::vector<std::string>{}, Mounted, Slave);
    ::close(Slave);
    if (!Mounted) {
      ::close(Master);
      return;
    }
    EXPECT_EQ(Unmount(), 0);
    std::string Shown;
    char Buf[1024];
    for (ssize_t N; (N = ::read(Master, Buf, sizeof Buf)) > 0;) Shown.append(Buf, static_cast<size_t>(N));
    ::close(Master);
    EXPECT_EQ(Shown, "mounted " + Archive() + " on " + FDir + (Writable ? " (writable)" : " (read-only)") +
                         "; Ctrl-C or fusermount3 -u " + FDir + " unmounts\r\n");
  }
  bool Mounted = false;
  Mount({}, Mounted);
  if (!Mounted) return;
  EXPECT_EQ(Unmount(), 0);
  EXPECT_EQ(ReadPathText(FTemp.File("mount.log")), "");
}

TEST_F(MountTest, ReadOnlyMountShowsFoldersFilesAndAttributes) {
  MakeArchive();
  bool Mounted = false;
  Mount({}, Mounted);
  if (!Mounted) return;

  std::set<std::string> Names;
  for (const auto& E : fs::directory_iterator(FDir)) Names.insert(E.path().filename().string());
  EXPECT_EQ(Names, (std::set<std::string>{".hid", "docs", "ro.txt"}));

  const struct {
    const char* Path;
    mode_t Mode;
    int64_t Size;
  } kStats[] = {{"docs", S_IFDIR | 0555, 0},
                {"docs/big.bin", S_IFREG | 0444, 3'000'000},
                {"docs/text.txt", S_IFREG | 0444, 1'300'000},  // the logical size, not the stored one
                {"ro.txt", S_IFREG | 0444, 1'300'000},
                {"DOCS/Text.TXT", S_IFREG | 0444, 1'300'000}};  // names compare without case
  for (const auto& C : kStats) {
    SCOPED_TRACE(C.Path);
    struct stat St{};
    ASSERT_EQ(::stat(At(C.Path).c_str(), &St), 0);
    EXPECT_EQ(St.st_mode, C.Mode);
    if (!S_ISDIR(C.Mode)) {
      EXPECT_EQ(St.st_size, C.Size);
      EXPECT_EQ(St.st_mtime, kWhen);
    }
    EXPECT_EQ(St.st_uid, ::getuid());
  }
  struct stat St{};
  EXPECT_EQ(::stat(At("missing").c_str(), &St), -1);
  EXPECT_EQ(errno, ENOENT);

  char Flags[16] = {};
  ASSERT_EQ(::getxattr(At(".hid").c_str(), "user.sfs.attributes", Flags, sizeof Flags), 6);
  EXPECT_STREQ(Flags, "--h-a-");
  ASSERT_EQ(::getxattr(At("ro.txt").c_str(), "user.sfs.attributes", Flags, sizeof Flags), 6);
  EXPECT_STREQ(Flags, "-r--a-");

  EXPECT_EQ(ReadPath(At("docs/big.bin")), FBig);
  EXPECT_EQ(ReadPath(At("docs/text.txt")), FText);
  EXPECT_EQ(ReadPath(At("ro.txt")), FText);

  // Random offsets from several threads at once, each with its own descriptor.
  std::atomic<int> Bad{0};
  auto Reader = [&](uint32_t Seed) {
    std::mt19937 R(Seed);
    for (const auto& [Path, Want] : {std::pair{At("docs/text.txt"), &FText}, std::pair{At("docs/big.bin"), &FBig}}) {
      const int Fd = ::open(Path.c_str(), O_RDONLY);
      if (Fd < 0) {
        ++Bad;
        continue;
      }
      TBytes Got(100'000);
      for (int I = 0; I < 30; ++I) {
        const size_t Offset = R() % Want->size();
        const ssize_t N = ::pread(Fd, Got.data(), Got.size(), static_cast<off_t>(Offset));
        const size_t Should = std::min(Got.size(), Want->size() - Offset);
        if (N != static_cast<ssize_t>(Should) || !std::equal(Got.begin(), Got.begin() + N, Want->begin() + Offset))
          ++Bad;
      }
      ::close(Fd);
    }
  };
  std::vector<std::thread> Threads;
  for (uint32_t T = 0; T < 4; ++T) Threads.emplace_back(Reader, T);
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Bad.load(), 0);

  // Nothing can be changed.
  EXPECT_EQ(::open(At("docs/new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir(At("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  const auto Before = ReadPath(Archive());
  EXPECT_EQ(Unmount(), 0);
  EXPECT_FALSE(IsMounted(FDir));
  EXPECT_EQ(ReadPath(Archive()), Before);
}

// How many requests of Opcode the mount's debug log shows.
int CountRequests(const std::string& Log, const std::string& Opcode) {
  const std::string Key = "opcode: " + Opcode + " (";
  int N = 0;
  for (size_t At = Log.find(Key); At != std::string::npos; At = Log.find(Key, At + 1)) ++N;
  return N;
}

// Whether the kernel of the debug log lets a file system leave opening to it.
bool KernelOpensByItself(const std::string& Log) {
  const size_t Init = Log.find("INIT: ");
  const size_t Flags = Log.find("flags=0x", Init);
  if (Init == std::string::npos || Flags == std::string::npos) return false;
  constexpr uint64_t kNoOpenSupport = 1 << 17;
  return (std::stoull(Log.substr(Flags + 8, 16), nullptr, 16) & kNoOpenSupport) != 0;
}

// A walk over a large folder as tar makes it (list, stat, read each file):
// every listing batch carries the attributes, so no lookup follows; the
// kernel opens files and folders itself; and files read in listing order are
// fetched ahead, so most cost no round trip at all.
// The contents and sizes still come out right: plain and compressed files,
// below and above the size that needs a look into the file, and more files
// than the streams a listing keeps for the reads after it.
TEST_F(MountTest, AWalkOfALargeFolderCostsNoLookupOrOpenPerFile) {
  MakeArchive();
  constexpr int kFiles = 400;
  auto ContentsOf = [](int I) { return Words(static_cast<size_t>(I % 3 == 0 ? 50 + I : 3000 + 97 * I), 100 + I); };
  auto NameOf = [](int I) { return "entry-with-a-rather-long-name-" + std::to_string(I) + ".txt"; };
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    ASSERT_TRUE(S.ForceDirectories("many"));
    for (int I = 0; I < kFiles; ++I) {
      const TBytes B = ContentsOf(I);
      TSFSFileStream W(&S, "/many/" + NameOf(I), kModeCreate, "", "", "", I % 4 == 1 ? 1 : 0);
      W.WriteBuffer(B.data(), static_cast<int32_t>(B.size()));
    }
  }
  bool Mounted = false;
  Mount({"-o", "debug"}, Mounted);
  if (!Mounted) return;

  std::set<std::string> Top;
  for (const auto& E : fs::directory_iterator(FDir)) Top.insert(E.path().filename().string());
  EXPECT_EQ(Top, (std::set<std::string>{".hid", "docs", "many", "ro.txt"}));
  std::vector<std::string> Listed;
  for (const auto& E : fs::directory_iterator(At("many"))) Listed.push_back(E.path().filename().string());
  ASSERT_EQ(Listed.size(), static_cast<size_t>(kFiles));
  for (int I = 0; I < kFiles; ++I) {
    SCOPED_TRACE(NameOf(I));
    const std::string Path = At("many/" + NameOf(I));
    const TBytes Want = ContentsOf(I);
    struct stat St{};
    ASSERT_EQ(::lstat(Path.c_str(), &St), 0);
    EXPECT_EQ(St.st_size, static_cast<off_t>(Want.size()));
    EXPECT_EQ(ReadPath(Path), Want);
  }
  EXPECT_EQ(Unmount(), 0);

  const std::string Log = ReadPathText(FTemp.File("mount.log"));
  EXPECT_EQ(CountRequests(Log, "LOOKUP"), 0);
  EXPECT_EQ(CountRequests(Log, "READDIR"), 0);  // every batch came with attributes
  EXPECT_GT(CountRequests(Log, "READDIRPLUS"), 2);
  if (KernelOpensByItself(Log)) {
    EXPECT_LE(CountRequests(Log, "OPEN"), 1);  // the first is answered "open it yourself"
    EXPECT_EQ(CountRequests(Log, "RELEASE"), 0);
    EXPECT_LE(CountRequests(Log, "OPENDIR"), 1);
    EXPECT_EQ(CountRequests(Log, "RELEASEDIR"), 0);
    // Files fetched ahead reach the kernel's cache before they are asked for.
    EXPECT_LT(CountRequests(Log, "READ"), kFiles);
  }
}

// A file with a password of its own that the archive's does not open is
// refused at open(), as before, while the others read as usual.
TEST_F(MountTest, AFileWithItsOwnPasswordIsRefusedAtOpen) {
  MakeArchive();
  const TBytes Secret = Words(5000, 7);
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    TSFSFileStream W(&S, "/secret.txt", kModeCreate, "its own", "", "", 0);
    W.WriteBuffer(Secret.data(), static_cast<int32_t>(Secret.size()));
  }
  bool Mounted = false;
  Mount({}, Mounted);
  if (!Mounted) return;
  EXPECT_EQ(::open(At("secret.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadPath(At("docs/text.txt")), FText);
  EXPECT_EQ(ReadPath(At("docs/big.bin")), FBig);
  EXPECT_EQ(Unmount(), 0);
}

TEST_F(MountTest, ChangesThroughAWritableMountAreKeptAndCheckClean) {
  MakeArchive();
  bool Mounted = false;
  Mount({"--rw"}, Mounted);
  if (!Mounted) return;

  // New files, folders and contents.
  ASSERT_EQ(::mkdir(At("new").c_str(), 0755), 0);
  const TBytes Fresh = Noise(700'000, 3);
  WritePath(At("new/fresh.bin"), Fresh);
  EXPECT_EQ(ReadPath(At("new/fresh.bin")), Fresh);
  // Writing anew over a longer file leaves nothing of the old contents.
  const TBytes Shorter = Words(100, 8);
  WritePath(At("new/short.txt"), Words(5000, 9));
  WritePath(At("new/short.txt"), Shorter);
  EXPECT_EQ(ReadPath(At("new/short.txt")), Shorter);
  // Plain contents that start like a compressed file still read back as written.
  TBytes Lookalike = Words(5000, 4);
  std::memcpy(Lookalike.data(), "AACS", 4);
  WritePath(At("new/lookalike"), Lookalike);

  // Changing the middle of a stored and of a compressed file, and cutting one.
  TBytes Text = FText;
  for (const auto& [Path, Want] : {std::pair{"docs/big.bin", &FBig}, std::pair{"docs/text.txt", &Text}}) {
    const int Fd = ::open(At(Path).c_str(), O_WRONLY);
    ASSERT_GE(Fd, 0) << Path;
    ASSERT_EQ(::pwrite(Fd, "CHANGED", 7, 600'000), 7);
    std::memcpy(Want->data() + 600'000, "CHANGED", 7);
    ASSERT_EQ(::fsync(Fd), 0);
    ASSERT_EQ(::close(Fd), 0);
  }
  ASSERT_EQ(::truncate(At("docs/text.txt").c_str(), 700'001), 0);
  Text.resize(700'001);
  EXPECT_EQ(ReadPath(At("docs/text.txt")), Text);

  // Renames: a file, onto an existing file, a folder; refusals.
  ASSERT_EQ(::rename(At("new/fresh.bin").c_str(), At("docs/fresh.bin").c_str()), 0);
  WritePath(At("docs/old.txt"), Words(10, 5));
  ASSERT_EQ(::rename(At("docs/fresh.bin").c_str(), At("docs/old.txt").c_str()), 0);
  ASSERT_EQ(::rename(At("new").c_str(), At("docs/moved").c_str()), 0);
  auto Call = [](int Result) { return std::pair{Result, Result == -1 ? errno : 0}; };
  const struct {
    std::pair<int, int> Got;
    int Errno;
  } kRefusals[] = {
      {Call(::rename(At("docs").c_str(), At("docs/moved/inner").c_str())), EINVAL},
      {Call(::rmdir(At("docs").c_str())), ENOTEMPTY},
      {Call(::unlink(At("docs").c_str())), EISDIR},
      {Call(::unlink(At("missing").c_str())), ENOENT},
      {Call(::mkdir(At("docs").c_str(), 0755)), EEXIST},
      {Call(::open(At("ro.txt").c_str(), O_WRONLY)), EACCES},
      {Call(::open(At("bad\\name").c_str(), O_WRONLY | O_CREAT, 0644)), EINVAL},
  };
  for (size_t I = 0; I < std::size(kRefusals); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(kRefusals[I].Got, std::pair(-1, kRefusals[I].Errno));
  }
  // An open file is neither removed nor renamed.
  const int Open = ::open(At("docs/old.txt").c_str(), O_RDONLY);
  ASSERT_GE(Open, 0);
  EXPECT_EQ(::unlink(At("docs/old.txt").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  ::close(Open);

  ASSERT_EQ(::unlink(At(".hid").c_str()), 0);
  ASSERT_EQ(::mkdir(At("empty").c_str(), 0755), 0);
  ASSERT_EQ(::rmdir(At("empty").c_str()), 0);
  ASSERT_EQ(::chmod(At("docs/big.bin").c_str(), 0444), 0);
  const timespec Times[2] = {{0, UTIME_OMIT}, {kWhen + 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("docs/old.txt").c_str(), Times, 0), 0);
  EXPECT_EQ(Unmount(), 0);

  const TCheckReport Report = CheckContainer(Archive(), "");
  EXPECT_TRUE(Report.Clean()) << (Report.Findings.empty() ? "" : FormatFinding(Report.Findings[0]));
  TSingleFileSystem S(Archive(), kModeReadOnly, "", "", "", 0);
  auto Get = [&](const std::string& Name) {
    TSFSFileStream R(&S, Name, kModeReadOnly, "", "", "", 0);
    TBytes B(static_cast<size_t>(R.GetSize()));
    if (!B.empty()) R.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    return B;
  };
  EXPECT_EQ(Get("/docs/big.bin"), FBig);
  EXPECT_EQ(Get("/docs/text.txt"), Text);
  EXPECT_EQ(Get("/docs/old.txt"), Fresh);
  EXPECT_EQ(Get("/docs/moved/lookalike"), Lookalike);
  EXPECT_EQ(Get("/docs/moved/short.txt"), Shorter);
  for (const char* Gone : {"/.hid", "/new", "/empty", "/docs/fresh.bin"}) EXPECT_FALSE(S.FileExists(Gone)) << Gone;
  TEntryInfo Info;
  ASSERT_TRUE(S.GetEntryInfo("/docs/big.bin", Info));
  EXPECT_EQ(Info.Attributes & kAttrReadOnly, kAttrReadOnly);
  ASSERT_TRUE(S.GetEntryInfo("/docs/old.txt", Info));
  EXPECT_EQ(FileTimeToUnixMicros(Info.LastWriteTime), (kWhen + 86400) * 1000000);
}

// A process can hold a folder after it is removed; once the kernel asks
// about it again, it must not be told about the folder that took its record.
TEST_F(MountTest, ARemovedFolderStillHeldNeverShowsItsSuccessor) {
  MakeArchive();
  bool Mounted = false;
  Mount({"--rw"}, Mounted);
  if (!Mounted) return;
  ASSERT_EQ(::mkdir(At("gone").c_str(), 0755), 0);
  const int Held = ::open(At("gone").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(::rmdir(At("gone").c_str()), 0);
  ASSERT_EQ(::mkdir(At("next").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(At("next").c_str(), 0555), 0);
  struct stat Next{};
  ASSERT_EQ(::stat(At("next").c_str(), &Next), 0);
  // Past the time the kernel may keep attributes of a writable mount.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  struct stat St{};
  if (::fstat(Held, &St) == 0) {
    EXPECT_NE(St.st_ino, Next.st_ino);
    EXPECT_NE(St.st_mode, Next.st_mode);
  }
  ::close(Held);
  EXPECT_EQ(Unmount(), 0);
}

// The kernel speaks UTF-8, the archive its code page: names convert both
// ways, and what add refuses the mount refuses too.
TEST_F(MountTest, NamesCrossTheMountInTheCodePage) {
  {
    TSingleFileSystem S(Archive(), kModeCreate, "", "", "", 0);
    for (const char* Name : {"/Gr\xF6\xDF" "e.xml", "/x\x81y.txt"}) {
      TSFSFileStream W(&S, Name, kModeCreate, "", "", "", 0);
      W.WriteBuffer("old", 3);
    }
  }
  bool Mounted = false;
  Mount({"--rw"}, Mounted);
  if (!Mounted) return;
  // A byte the code page leaves undefined has no name here: left out.
  std::vector<std::string> Listed;
  for (const auto& E : fs::directory_iterator(FDir)) Listed.push_back(E.path().filename().string());
  EXPECT_EQ(Listed, std::vector<std::string>{"Größe.xml"});
  EXPECT_EQ(ReadPathText(At("Größe.xml")), "old");
  EXPECT_EQ(ReadPathText(At("GRÖßE.XML")), "old");  // names fold as inside the archive

  // Once colliding as UTF-8 bytes; two files now.
  WritePath(At("Ê.txt"), {'E'});
  WritePath(At("Ú.txt"), {'U'});
  EXPECT_EQ(ReadPathText(At("Ê.txt")), "E");
  EXPECT_EQ(ReadPathText(At("ê.txt")), "E");
  ASSERT_EQ(::mkdir(At("Ärger").c_str(), 0755), 0);
  ASSERT_EQ(::rename(At("Ú.txt").c_str(), At("Ärger/Übung.txt").c_str()), 0);

  auto Call = [](int Result) { return std::pair{Result, Result == -1 ? errno : 0}; };
  const std::string Long(256, 'n');
  const struct {
    std::pair<int, int> Got;
    int Errno;
  } kRefusals[] = {
      {Call(::open(At("Файл.txt").c_str(), O_WRONLY | O_CREAT, 0644)), EILSEQ},
      {Call(::mkdir(At("Папка").c_str(), 0755)), EILSEQ},
      {Call(::open(At("smile\xF0\x9F\x98\x80").c_str(), O_WRONLY | O_CREAT, 0644)), EILSEQ},
      {Call(::rename(At("Ê.txt").c_str(), At("Ё.txt").c_str())), EILSEQ},
      {Call(::open(At("tab\there").c_str(), O_WRONLY | O_CREAT, 0644)), EINVAL},
      {Call(::open(At("C:drive").c_str(), O_WRONLY | O_CREAT, 0644)), EINVAL},
      {Call(::open(At(Long).c_str(), O_WRONLY | O_CREAT, 0644)), ENAMETOOLONG},
  };
  for (size_t I = 0; I < std::size(kRefusals); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(kRefusals[I].Got, std::pair(-1, kRefusals[I].Errno));
  }
  EXPECT_EQ(Unmount(), 0);

  TSingleFileSystem S(Archive(), kModeReadOnly, "", "", "", 0);
  std::vector<TEntryInfo> Root, Inside;
  ASSERT_TRUE(S.ListFolder("/", Root));
  std::set<std::string> Names;
  for (const TEntryInfo& E : Root) Names.insert(E.Name);
  EXPECT_EQ(Names, (std::set<std::string>{"Gr\xF6\xDF" "e.xml", "x\x81y.txt", "\xCA.txt", "\xC4rger"}));
  ASSERT_TRUE(S.ListFolder("/\xC4rger", Inside));
  ASSERT_EQ(Inside.size(), 1u);
  EXPECT_EQ(Inside[0].Name, "\xDC" "bung.txt");
  EXPECT_TRUE(CheckContainer(Archive(), "").Clean());
}

TEST_F(MountTest, ACodePageOfItsOwnHoldsCyrillicNames) {
  { TSingleFileSystem S(Archive(), kModeCreate, "", "", "", 0); }
  bool Mounted = false;
  Mount({"--rw", "--codepage", "1251"}, Mounted);
  if (!Mounted) return;
  WritePath(At("Файл.txt"), {'1'});
  ASSERT_EQ(::mkdir(At("Папка").c_str(), 0755), 0);
  EXPECT_EQ(ReadPathText(At("ФАЙЛ.txt")), "1");
  std::set<std::string> Listed;
  for (const auto& E : fs::directory_iterator(FDir)) Listed.insert(E.path().filename().string());
  EXPECT_EQ(Listed, (std::set<std::string>{"Файл.txt", "Папка"}));
  EXPECT_EQ(Unmount(), 0);
  TSingleFileSystem S(Archive(), kModeReadOnly, "", "", "", 0);
  EXPECT_TRUE(S.FileExists("/\xD4\xE0\xE9\xEB.txt"));
  EXPECT_TRUE(S.FileExists("/\xCF\xE0\xEF\xEA\xE0"));
}

TEST_F(MountTest, AKilledWritableMountLeavesAnArchiveThatOpens) {
  MakeArchive();
  bool Mounted = false;
  Mount({"--rw"}, Mounted);
  if (!Mounted) return;
  const TBytes Large = Noise(6'000'000, 6);
  // Rewrites a file again and again until the mount dies under it.
  std::atomic<bool> Stop{false};
  std::thread Writer([&] {
    while (!Stop) {
      const int Fd = ::open(At("docs/big.bin").c_str(), O_WRONLY | O_TRUNC);
      if (Fd < 0) break;
      const bool Ok = ::write(Fd, Large.data(), Large.size()) == static_cast<ssize_t>(Large.size());
      ::close(Fd);
      if (!Ok) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(FPid, SIGKILL);
  WaitChild(false);
  Stop = true;
  FuseUnmount(FDir, true);
  Writer.join();

  // Opening for writing rolls back what the kill cut short.
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    TSFSFileStream R(&S, "/docs/big.bin", kModeReadOnly, "", "", "", 0);
    TBytes B(static_cast<size_t>(R.GetSize()));
    if (!B.empty()) R.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    // Whole contents of one close: the old or the new.
    EXPECT_TRUE(B == FBig || B == Large) << B.size();
  }
  const TCheckReport Report = CheckContainer(Archive(), "");
  EXPECT_TRUE(Report.Clean()) << (Report.Findings.empty() ? "" : FormatFinding(Report.Findings[0]));
}

TEST_F(MountTest, ProtectedArchivesTakeThePasswordAndMountInTheBackground) {
  MakeArchive(kPassword);
  const TRunResult Wrong = RunSfs({"mount", Archive(), FDir}, {{"SFS_PASSWORD", "wrong"}});
  EXPECT_EQ(Wrong.Code, 2);
  EXPECT_NE(Wrong.Err.find("invalid password specified"), std::string::npos) << Wrong.Err;
  EXPECT_FALSE(IsMounted(FDir));

  // Without -f the command returns once the mount stands.
  const TRunResult Right = RunSfs({"mount", Archive(), FDir}, {{"SFS_PASSWORD", kPassword}});
  ASSERT_EQ(Right.Code, 0) << Right.Err;
  ASSERT_TRUE(IsMounted(FDir));
  EXPECT_EQ(ReadPath(At("docs/text.txt")), FText);
  FuseUnmount(FDir, false);
  for (int I = 0; I < 100 && IsMounted(FDir); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(IsMounted(FDir));

  const TRunResult NoFolder = RunSfs({"mount", Archive(), FTemp.File("nowhere")}, {{"SFS_PASSWORD", kPassword}});
  EXPECT_EQ(NoFolder.Code, 2);
  EXPECT_NE(NoFolder.Err.find("is not a folder"), std::string::npos) << NoFolder.Err;
}

// In the background the mount leaves the working folder: an archive named
// relative to it must still be found for every change, and for the free space.
TEST_F(MountTest, ABackgroundMountOfARelativeNameKeepsFindingItsArchive) {
  MakeArchive();
  const fs::path Before = fs::current_path();
  const fs::path Temp(FTemp.Path());
  fs::current_path(Temp.parent_path());
  const TRunResult Run = RunSfs({"mount", "--rw", (Temp.filename() / "a.sfs").string(), FDir});
  fs::current_path(Before);
  ASSERT_EQ(Run.Code, 0) << Run.Err;
  ASSERT_TRUE(IsMounted(FDir));
  const TBytes Made = Words(3000, 11);
  EXPECT_EQ(::mkdir(At("made").c_str(), 0755), 0);
  WritePath(At("made/x.txt"), Made);
  struct statvfs St{};
  ASSERT_EQ(::statvfs(FDir.c_str(), &St), 0);
  EXPECT_GE(St.f_blocks * St.f_frsize, fs::file_size(Archive()));
  EXPECT_GT(St.f_bfree, 0u);
  FuseUnmount(FDir, false);
  for (int I = 0; I < 100 && IsMounted(FDir); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(IsMounted(FDir));

  TSingleFileSystem S(Archive(), kModeReadOnly, "", "", "", 0);
  TSFSFileStream R(&S, "/made/x.txt", kModeReadOnly, "", "", "", 0);
  TBytes B(static_cast<size_t>(R.GetSize()));
  if (!B.empty()) R.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
  EXPECT_EQ(B, Made);
}

}  // namespace
}  // namespace sfs
