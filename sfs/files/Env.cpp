/*
 * Maps the environment calls onto POSIX and the platform helpers, and keeps the lock levels as
 * byte-range locks on the file NewLock opens. A lock climbs from None through Shared and Reserved
 * to Exclusive, each step polling a non-blocking fcntl call until a deadline common to the whole
 * climb. FLevel records the level reached and decides which ranges Lower releases. The lock object
 * owns its handle and closes it.
 */
#include "sfs/files/Env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/DiskFolder.h"
#include "platform/FileServices.h"
#include "sfs/files/SFSHugeFile.h"

namespace sfs {
namespace {

// Lock bytes far beyond any page a container stores near them; the locks are
// advisory and never keep anyone from reading or writing those bytes.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
// Readers share read locks on this whole range, so a write lock on it is granted only once the
// last reader has left. With the two bytes before it the locks span 512 bytes, 0x40000000 to
// 0x400001FF.
constexpr off_t kSharedSize = 510;

// Open-file-description locks: each lock object is its own holder, also
// between two containers of one process, and a dead process holds nothing.
class TDiskLock final : public TContainerLock {
 public:
  explicit TDiskLock(int Handle) : FHandle(Handle) {}
  ~TDiskLock() override {
    Lower(TLockLevel::None);
    ::close(FHandle);
  }

  bool Raise(TLockLevel Level, int32_t TimeoutMs) override {
    if (Level <= FLevel) return true;
    // One deadline covers all steps below, so a climb from None to Exclusive does not wait
    // TimeoutMs several times over. A negative timeout counts as 0, which still gives each step
    // one try.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    if (FLevel == TLockLevel::None) {
      // Pending held by a writer that is about to overwrite keeps new readers out.
      if (!Wait(F_RDLCK, kPendingByte, 1, Deadline)) return false;
      const bool Got = Wait(F_RDLCK, kSharedFirst, kSharedSize, Deadline);
      // Pending is only a gate for entering: it is let go whether or not the shared range was
      // obtained, since a read lock left here would block a writer's way to Exclusive.
      Set(F_UNLCK, kPendingByte, 1);
      if (!Got) return false;
      FLevel = TLockLevel::Shared;
    }
    // Shared does not touch this byte, so readers carry on while one writer prepares; a second
    // writer waits here.
    if (Level >= TLockLevel::Reserved && FLevel < TLockLevel::Reserved) {
      if (!Wait(F_WRLCK, kReservedByte, 1, Deadline)) return false;
      FLevel = TLockLevel::Reserved;
    }
    if (Level == TLockLevel::Exclusive && FLevel < TLockLevel::Exclusive) {
      // Pending comes first so that no new reader gets in while the present ones drain; otherwise
      // overlapping readers could hold the writer off until its deadline.
      if (!Wait(F_WRLCK, kPendingByte, 1, Deadline)) return false;
      if (!Wait(F_WRLCK, kSharedFirst, kSharedSize, Deadline)) {
        Set(F_UNLCK, kPendingByte, 1);
        return false;
      }
      FLevel = TLockLevel::Exclusive;
    }
    return true;
  }

  void Lower(TLockLevel Level) override {
    if (Level >= FLevel) return;
    if (FLevel == TLockLevel::Exclusive) {
      // Turns the write lock into a read lock in place, before Pending opens, so no other writer
      // can take the range in between.
      if (Level >= TLockLevel::Shared) Set(F_RDLCK, kSharedFirst, kSharedSize);
      Set(F_UNLCK, kPendingByte, 1);
    }
    if (FLevel >= TLockLevel::Reserved && Level < TLockLevel::Reserved) Set(F_UNLCK, kReservedByte, 1);
    if (Level == TLockLevel::None) Set(F_UNLCK, kSharedFirst, kSharedSize);
    FLevel = Level;
  }

  bool WriterElsewhere() override {
    struct flock L {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = kReservedByte;
    L.l_len = 1;
    // Asks whether a write lock could be placed, without placing it. Locks of this same handle do
    // not conflict, so the lock's own Reserved is not reported; a failed query counts as no
    // writer.
    if (::fcntl(FHandle, F_OFD_GETLK, &L) != 0) return false;
    return L.l_type != F_UNLCK;
  }

  TLockLevel Level() const override { return FLevel; }

 private:
  bool Set(short Type, off_t Start, off_t Length) {
    struct flock L {};
    L.l_type = Type;
    L.l_whence = SEEK_SET;
    L.l_start = Start;
    L.l_len = Length;
    return ::fcntl(FHandle, F_OFD_SETLK, &L) == 0;
  }

  // Retries only when the range is held or the call was interrupted; other errors fail at once.
  // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, each cut to the time left.
  bool Wait(short Type, off_t Start, off_t Length, std::chrono::steady_clock::time_point Deadline) {
    auto Pause = std::chrono::milliseconds(1);
    for (;;) {
      if (Set(Type, Start, Length)) return true;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
      const auto Now = std::chrono::steady_clock::now();
      if (Now >= Deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(Pause, Deadline - Now));
      Pause = std::min(Pause * 2, std::chrono::milliseconds(50));
    }
  }

  int FHandle;
  TLockLevel FLevel = TLockLevel::None;
};

class TDiskEnv final : public TEnv {};

}  // namespace

std::unique_ptr<TSFSAbstractFile> TEnv::NewFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                                bool Memory) {
  return DefaultPartFile(Path, ReadOnly, Exclusive, Memory);
}

// A failed delete still succeeds when no such file exists, so removing twice is fine.
bool TEnv::RemoveFile(const std::string& Path) { return FileDelete(Path) || !DiskFileExists(Path); }

bool TEnv::Exists(const std::string& Path) { return DiskFileExists(Path) || DiskFolderExists(Path); }

bool TEnv::Present(const std::string& Path) {
  struct stat St {};
  // lstat does not follow links, so a dangling one counts as present.
  return ::lstat(Path.c_str(), &St) == 0;
}

bool TEnv::RenameFile(const std::string& From, const std::string& To) {
  return std::rename(From.c_str(), To.c_str()) == 0;
}

bool TEnv::SyncFolder(const std::string& Path) {
  std::string Folder = ExtractFilePath(Path);
  // A bare file name has no folder part and lies in the current directory.
  if (Folder.empty()) Folder = ".";
  const int Handle = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Handle < 0) return false;
  const bool Ok = ::fsync(Handle) == 0;
  ::close(Handle);
  return Ok;
}

// The read-only fallback can reach Shared but not Reserved: fcntl refuses a write lock on such a
// handle, and Raise then fails without waiting.
std::unique_ptr<TContainerLock> TEnv::NewLock(const std::string& Path, bool Writable) {
  int Handle = ::open(Path.c_str(), (Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // A reader without write access still takes read locks.
  if (Handle < 0 && Writable) Handle = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) return nullptr;
  return std::make_unique<TDiskLock>(Handle);
}

TEnv& DefaultEnv() {
  static TDiskEnv Env;
  return Env;
}

}  // namespace sfs
