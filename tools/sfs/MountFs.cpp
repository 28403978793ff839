#define FUSE_USE_VERSION 31
#include "tools/sfs/MountFs.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/DiskFolder.h"
#include "platform/FileTime.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/FileImport.h"
#include "sfs/FileStream.h"
#include "sfs/UserFileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Format.h"
#include "tools/sfs/PasswordSource.h"
#include "tools/sfs/StreamPool.h"

namespace sfs::cli {

namespace {

constexpr const char* kAttributesXattr = "user.sfs.attributes";
// Sizes are reported in blocks of one page of the usual size.
constexpr uint64_t kBlockSize = kDefaultPageSize;
constexpr int32_t kCopyChunk = 1 << 20;
// Streams kept for reads by path: a few files read at once, each by a few
// readers at different places.
constexpr size_t kKeptStreams = 8;
constexpr size_t kKeptStreamsPerFile = 4;
// Streams a listing opened to learn sizes, kept for the reads that follow it.
constexpr size_t kKeptUnreadStreams = 64;
// A read-only mount: nothing can change the archive while we hold it open
// (a writer's commit waits for its readers), so the kernel may keep what it saw.
constexpr double kReadOnlyCacheSeconds = 3600;

// A private scratch file: unlinked at once, gone with its descriptor.
int MakeScratchFile() {
  const char* Dir = ::getenv("TMPDIR");
  std::string Folder = Dir != nullptr && *Dir != 0 ? Dir : "/tmp";
  int Fd = ::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Fd >= 0) return Fd;
  std::string Template = Folder + "/sfs-mount-XXXXXX";
  Fd = ::mkostemp(Template.data(), O_CLOEXEC);
  if (Fd >= 0) ::unlink(Template.c_str());
  return Fd;
}

bool PReadAll(int Fd, uint8_t* Out, size_t Count, int64_t Offset) {
  while (Count > 0) {
    const ssize_t N = ::pread(Fd, Out, Count, Offset);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Out += N;
    Count -= static_cast<size_t>(N);
    Offset += N;
  }
  return true;
}

bool PWriteAll(int Fd, const uint8_t* In, size_t Count, int64_t Offset) {
  while (Count > 0) {
    const ssize_t N = ::pwrite(Fd, In, Count, Offset);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    In += N;
    Count -= static_cast<size_t>(N);
    Offset += N;
  }
  return true;
}

timespec ToTimespec(int64_t FileTime) {
  const int64_t Micros = FileTimeToUnixMicros(FileTime);
  timespec T{};
  T.tv_sec = static_cast<time_t>(Micros >= 0 ? Micros / 1000000 : -((-Micros + 999999) / 1000000));
  T.tv_nsec = static_cast<long>((Micros - static_cast<int64_t>(T.tv_sec) * 1000000) * 1000);
  return T;
}

// The library's error of a failed change as an errno value.
int ChangeError(const TSingleFileSystem& System) {
  if (System.LastError == ToCode(TResultCode::ContainerFull)) return -ENOSPC;
  if (System.LastError == ToCode(TResultCode::InUse)) return -EBUSY;
  return -EIO;
}

int RenameError(int32_t Code) {
  switch (static_cast<TResultCode>(Code)) {
    case TResultCode::NotFound: return -ENOENT;
    case TResultCode::Exists: return -EEXIST;
    case TResultCode::EntryOpen: return -EBUSY;
    case TResultCode::BadName: return -EINVAL;
    case TResultCode::NoFolder: return -ENOENT;
    case TResultCode::IntoItself: return -EINVAL;
    case TResultCode::ContainerFull: return -ENOSPC;
    default: return -EIO;
  }
}

// One file that is open through the mount (shared by all its handles).
struct TNode {
  int32_t Index = -1;
  int32_t Refs = 0;
  std::mutex Lock;           // after the change lock, before the container's own
  uint64_t Generation = 0;   // bumped when the archive's copy changes under its readers
  bool Gone = false;         // removed from the archive while open
  // The write buffer: the whole new contents, once something changed.
  int ScratchFd = -1;
  int64_t ScratchSize = 0;
  bool Dirty = false;        // the buffer differs from the archive
  uint8_t Method = 0;        // compression method of the file in the archive
  ~TNode() {
    if (ScratchFd >= 0) ::close(ScratchFd);
  }
};

struct TDirHandle {
  std::string Path;  // as the kernel names the folder
  std::vector<TEntryInfo> Entries;
};

struct THandle {
  std::shared_ptr<TNode> Node;
  std::unique_ptr<TSFSFileStream> Stream;  // open between the first read and the next close
  uint64_t Generation = 0;
  bool Writable = false;
};

class TMountFs {
 public:
  TMountFs(TSingleFileSystem& System, std::string Password, bool Writable)
      : FSystem(System), FPassword(std::move(Password)), FWritable(Writable), FUid(::getuid()), FGid(::getgid()) {
    // No prompt can be answered from inside a file system request.
    FSystem.OnPassword = [](TSingleFileSystem&, const std::string&, std::string&, bool& Cancel) { Cancel = true; };
    struct stat St{};
    if (::stat(FSystem.FileName.c_str(), &St) == 0) FRootTime = St.st_mtim;
  }
  ~TMountFs() { WipeText(FPassword); }

  void Init(fuse_conn_info* Conn, fuse_config* Cfg) {
    // Attributes with every listing, not only with a folder's first batch:
    // else each later entry costs a lookup of its own.
    Conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Read-only, the kernel may open files by itself: no open and no release
    // round trip per file. Not where a file has a password of its own: its
    // refusal belongs to open().
    FNoOpen = !FWritable && (Conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && !AnyOwnPassword();
    Cfg->use_ino = 0;
    // Unlink goes to us even for an open file: the archive decides (it refuses).
    Cfg->hard_remove = 1;
    Cfg->nullpath_ok = 0;
    if (!FWritable) {
      Cfg->attr_timeout = kReadOnlyCacheSeconds;
      Cfg->entry_timeout = kReadOnlyCacheSeconds;
      Cfg->negative_timeout = kReadOnlyCacheSeconds;
      Cfg->kernel_cache = 1;
    }
  }

  int GetAttr(const char* Path, struct stat* St) {
    std::shared_lock Change(FChange);
    return Stat(Path, St);
  }

  // A folder's listing is taken once at opendir; readdir hands it out from
  // the kernel's offset on.
  int OpenDir(const char* Path, fuse_file_info* Fi) {
    std::shared_lock Change(FChange);
    std::string Lib;
    if (int E = LibraryPathOf(Path, Lib); E != 0) return E;
    auto D = std::make_unique<TDirHandle>();
    D->Path = Lib == "/" ? "" : Lib;
    if (!FSystem.ListFolder(Lib, D->Entries)) return FSystem.FileExists(Lib) ? -ENOTDIR : -ENOENT;
    // A name no path can reach (damage, or "..") is left out.
    std::erase_if(D->Entries,
                  [](const TEntryInfo& E) { return !Addressable(E.Name) || E.Name.size() > kMaxNameLength; });
    Fi->fh = reinterpret_cast<uint64_t>(D.release());
    return 0;
  }

  int ReleaseDir(fuse_file_info* Fi) {
    delete reinterpret_cast<TDirHandle*>(Fi->fh);
    Fi->fh = 0;
    return 0;
  }

  int ReadDir(void* Buf, fuse_fill_dir_t Filler, off_t Offset, fuse_file_info* Fi, bool Plus) {
    const TDirHandle& D = *reinterpret_cast<const TDirHandle*>(Fi->fh);
    std::shared_lock Change(FChange);
    // Offsets count ".", ".." and the entries; each one passed is the next one's.
    // Entries given with offsets and attributes reach the kernel's cache, so
    // no lookup follows for them (without offsets the library drops the attributes).
    for (auto I = static_cast<size_t>(std::max<off_t>(Offset, 0)); I < D.Entries.size() + 2; ++I) {
      const auto Next = static_cast<off_t>(I + 1);
      if (I < 2) {
        if (Filler(Buf, I == 0 ? "." : "..", nullptr, Next, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
        continue;
      }
      const TEntryInfo& E = D.Entries[I - 2];
      struct stat St{};
      const bool Full = Plus && FillStat(E, &St, D.Path + "/" + E.Name) == 0;
      if (!Full) St.st_mode = E.IsDirectory ? S_IFDIR : S_IFREG;
      if (Filler(Buf, E.Name.c_str(), &St, Next, Full ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0)
        break;
    }
    return 0;
  }

  int Open(const char* Path, fuse_file_info* Fi) {
    const int Access = Fi->flags & O_ACCMODE;
    const bool Writing = Access != O_RDONLY;
    if (Writing && !FWritable) return -EROFS;
    // The kernel then opens every file by itself: reads come by path.
    if (FNoOpen) return -ENOSYS;
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.IsDirectory) return -EISDIR;
    if (Writing && (Info.Attributes & kAttrReadOnly) != 0) return -EACCES;
    auto H = std::make_unique<THandle>();
    H->Writable = Writing;
    H->Node = AcquireNode(Info.Index);
    {
      std::lock_guard NodeLock(H->Node->Lock);
      // Opening now reports a password or a damaged header here, not at the first read.
      if (int E = OpenStream(*H); E != 0) {
        ReleaseNode(H->Node);
        return E;
      }
    }
    if (!FWritable) Fi->keep_cache = 1;
    Fi->fh = reinterpret_cast<uint64_t>(H.release());
    return 0;
  }

  int Create(const char* Path, mode_t Mode, fuse_file_info* Fi) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    std::string Lib;
    if (int E = NewEntryPath(Path, Lib); E != 0) return E;
    uint8_t Method = 0;
    FSystem.BeginUpdate();
    try {
      {
        TSFSFileStream Stream(&FSystem, Lib, kModeCreate, "", "", "", 0);
        Method = Stream.Inner().Method();
      }
      const int32_t Attributes = kAttrArchive | ((Mode & 0222) == 0 ? kAttrReadOnly : 0);
      if (FSystem.FileSetAttr(Lib, Attributes) != 0) throw Exception("attributes not set");
    } catch (const std::exception&) {
      FSystem.Rollback();
      return ChangeError(FSystem);
    }
    if (!FSystem.Commit()) return ChangeError(FSystem);
    TEntryInfo Info;
    if (!FSystem.GetEntryInfo(Lib, Info)) return -EIO;
    auto H = std::make_unique<THandle>();
    H->Writable = true;
    H->Node = AcquireNode(Info.Index);
    {
      std::lock_guard NodeLock(H->Node->Lock);
      TNode& N = *H->Node;
      // A new file is empty: its buffer starts empty too.
      if (N.ScratchFd < 0) {
        N.ScratchFd = MakeScratchFile();
        N.ScratchSize = 0;
        N.Method = Method;
      }
      if (N.ScratchFd < 0) {
        ReleaseNode(H->Node);
        return -EIO;
      }
    }
    Fi->fh = reinterpret_cast<uint64_t>(H.release());
    return 0;
  }

  int Read(const char* Path, char* Buf, size_t Size, off_t Offset, fuse_file_info* Fi) {
    if (Fi->fh == 0) return ReadByPath(Path, Buf, Size, Offset);
    THandle& H = HandleOf(Fi);
    std::shared_lock Change(FChange);
    std::lock_guard NodeLock(H.Node->Lock);
    TNode& N = *H.Node;
    if (Offset < 0) return -EINVAL;
    const auto Count = static_cast<int32_t>(std::min<size_t>(Size, INT32_MAX));
    if (N.ScratchFd >= 0) {
      if (Offset >= N.ScratchSize) return 0;
      const auto Wanted = static_cast<size_t>(std::min<int64_t>(Count, N.ScratchSize - Offset));
      return PReadAll(N.ScratchFd, reinterpret_cast<uint8_t*>(Buf), Wanted, Offset) ? static_cast<int>(Wanted) : -EIO;
    }
    if (N.Gone) return -EIO;
    if (int E = OpenStream(H); E != 0) return E;
    try {
      return H.Stream->ReadAt(Offset, Buf, Count);
    } catch (const std::exception&) {
      return -EIO;
    }
  }

  int Write(const char* Buf, size_t Size, off_t Offset, fuse_file_info* Fi) {
    THandle& H = HandleOf(Fi);
    if (!H.Writable) return -EBADF;
    std::shared_lock Change(FChange);
    std::lock_guard NodeLock(H.Node->Lock);
    TNode& N = *H.Node;
    if (Offset < 0 || Size > INT32_MAX) return -EINVAL;
    if (int E = LoadBuffer(H); E != 0) return E;
    if (!PWriteAll(N.ScratchFd, reinterpret_cast<const uint8_t*>(Buf), Size, Offset)) return -EIO;
    N.ScratchSize = std::max<int64_t>(N.ScratchSize, Offset + static_cast<int64_t>(Size));
    N.Dirty = true;
    return static_cast<int>(Size);
  }

  int Truncate(const char* Path, off_t Size, fuse_file_info* Fi) {
    if (!FWritable) return -EROFS;
    if (Size < 0) return -EINVAL;
    std::unique_lock Change(FChange);
    if (Fi != nullptr && Fi->fh != 0) {
      THandle& H = HandleOf(Fi);
      std::lock_guard NodeLock(H.Node->Lock);
      if (int E = LoadBuffer(H); E != 0) return E;
      if (::ftruncate(H.Node->ScratchFd, Size) != 0) return -errno;
      H.Node->ScratchSize = Size;
      H.Node->Dirty = true;
      return 0;
    }
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.IsDirectory) return -EISDIR;
    if ((Info.Attributes & kAttrReadOnly) != 0) return -EACCES;
    std::shared_ptr<TNode> Open = FindNode(Info.Index);
    if (Open) {
      // Open elsewhere: change its buffer and keep it now.
      std::lock_guard NodeLock(Open->Lock);
      THandle Scratch;
      Scratch.Node = Open;
      if (int E = LoadBuffer(Scratch); E != 0) return E;
      if (::ftruncate(Open->ScratchFd, Size) != 0) return -errno;
      Open->ScratchSize = Size;
      Open->Dirty = true;
      return CommitNode(*Open);
    }
    FSystem.BeginUpdate();
    try {
      TSFSFileStream Stream(&FSystem, PathOfIndex(Info.Index), kModeReadWrite, FPassword, "", "", 0);
      Stream.SetSize(Size);
    } catch (const std::exception&) {
      FSystem.Rollback();
      return -EIO;
    }
    if (!FSystem.Commit()) return ChangeError(FSystem);
    ForgetSize(Info.Index);
    return 0;
  }

  int Flush(fuse_file_info* Fi) {
    THandle& H = HandleOf(Fi);
    int Result = 0;
    if (IsDirty(H)) {
      std::unique_lock Change(FChange);
      std::lock_guard NodeLock(H.Node->Lock);
      if (H.Node->Dirty) Result = CommitNode(*H.Node);
    }
    std::shared_lock Change(FChange);
    std::lock_guard NodeLock(H.Node->Lock);
    // Once closed, the file may be renamed or removed: the archive refuses
    // both while one of its handles is open.
    H.Stream.reset();
    return Result;
  }

  int Fsync(fuse_file_info* Fi) {
    if (Fi->fh == 0) return 0;
    THandle& H = HandleOf(Fi);
    if (!IsDirty(H)) return 0;
    std::unique_lock Change(FChange);
    std::lock_guard NodeLock(H.Node->Lock);
    return H.Node->Dirty ? CommitNode(*H.Node) : 0;
  }

  int Release(fuse_file_info* Fi) {
    if (Fi->fh == 0) return 0;  // opened by the kernel itself
    std::unique_ptr<THandle> H(&HandleOf(Fi));
    Fi->fh = 0;
    if (IsDirty(*H)) {
      std::unique_lock Change(FChange);
      std::lock_guard NodeLock(H->Node->Lock);
      // Written after the last flush (a duplicated descriptor): the error has nowhere to go.
      if (H->Node->Dirty) CommitNode(*H->Node);
    }
    {
      std::shared_lock Change(FChange);
      std::lock_guard NodeLock(H->Node->Lock);
      H->Stream.reset();
    }
    ReleaseNode(H->Node);
    return 0;
  }

  int Unlink(const char* Path) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.IsDirectory) return -EISDIR;
    return Remove(Info);
  }

  int Rmdir(const char* Path) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.Index < 0) return -EBUSY;
    if (!Info.IsDirectory) return -ENOTDIR;
    std::vector<TEntryInfo> Children;
    FSystem.ListFolder(LibraryPathOfInfo(Info), Children);
    if (!Children.empty()) return -ENOTEMPTY;
    return Remove(Info);
  }

  int Mkdir(const char* Path) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    std::string Lib;
    if (int E = NewEntryPath(Path, Lib); E != 0) return E;
    TArchivePath Failed;
    std::string Error;
    if (!MakeFolders(FSystem, SplitArchivePath(Lib), Failed, Error)) return ChangeError(FSystem);
    return 0;
  }

  int Rename(const char* From, const char* To, unsigned int Flags) {
    if (!FWritable) return -EROFS;
    if ((Flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    std::unique_lock Change(FChange);
    TEntryInfo Source;
    if (int E = LookUp(From, Source); E != 0) return E;
    if (Source.Index < 0) return -EBUSY;
    std::string FromLib;
    std::string ToLib;
    if (int E = LibraryPathOf(From, FromLib); E != 0) return E;
    if (int E = LibraryPathOf(To, ToLib); E != 0) return E;
    if (int E = CheckNewName(To); E != 0) return E;
    TEntryInfo Target;
    const bool Exists = LookUp(To, Target) == 0;
    if (!Exists || Target.Index == Source.Index) {
      const int32_t Code = FSystem.RenameFile(FromLib, ToLib);
      return Code == 0 ? 0 : RenameError(Code);
    }
    if ((Flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (Target.Index < 0) return -EBUSY;
    if (Target.IsDirectory) {
      if (!Source.IsDirectory) return -EISDIR;
      std::vector<TEntryInfo> Children;
      FSystem.ListFolder(ToLib, Children);
      if (!Children.empty()) return -ENOTEMPTY;
    } else if (Source.IsDirectory) {
      return -ENOTDIR;
    }
    // Replacing the target and moving the source are one change.
    FSystem.BeginUpdate();
    int32_t Code = 0;
    try {
      if (!FSystem.DeleteFile(ToLib)) {
        FSystem.Rollback();
        return -EBUSY;
      }
      Code = FSystem.RenameFile(FromLib, ToLib);
    } catch (const std::exception&) {
      FSystem.Rollback();
      return -EIO;
    }
    if (Code != 0) {
      FSystem.Rollback();
      return RenameError(Code);
    }
    if (!FSystem.Commit()) return ChangeError(FSystem);
    MarkGone(Target.Index);
    return 0;
  }

  int Chmod(const char* Path, mode_t Mode) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.Index < 0) return 0;
    const int32_t Attributes =
        (Mode & 0222) != 0 ? Info.Attributes & ~kAttrReadOnly : Info.Attributes | kAttrReadOnly;
    if (Attributes == Info.Attributes) return 0;
    return FSystem.FileSetAttr(LibraryPathOfInfo(Info), Attributes) == 0 ? 0 : ChangeError(FSystem);
  }

  int Chown(uid_t Uid, gid_t Gid) {
    if (!FWritable) return -EROFS;
    // Everything belongs to the mounting user; only that owner can be "set".
    const bool UidOk = Uid == static_cast<uid_t>(-1) || Uid == FUid;
    const bool GidOk = Gid == static_cast<gid_t>(-1) || Gid == FGid;
    return UidOk && GidOk ? 0 : -EPERM;
  }

  int Utimens(const char* Path, const timespec Times[2]) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    if (Info.Index < 0 || Times[1].tv_nsec == UTIME_OMIT) return 0;
    timespec When = Times[1];
    if (When.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &When);
    const int64_t Micros = static_cast<int64_t>(When.tv_sec) * 1000000 + When.tv_nsec / 1000;
    return FSystem.SetLastWriteTime(LibraryPathOfInfo(Info), UnixMicrosToFileTime(Micros)) == 0 ? 0
                                                                                              : ChangeError(FSystem);
  }

  int StatFs(struct statvfs* St) {
    std::string Folder = FSystem.FileName;
    const size_t Slash = Folder.find_last_of('/');
    Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Folder.substr(0, Slash);
    struct statvfs Host{};
    if (::statvfs(Folder.c_str(), &Host) != 0) return -errno;
    struct stat Archive{};
    ::stat(FSystem.FileName.c_str(), &Archive);
    std::memset(St, 0, sizeof *St);
    St->f_bsize = kBlockSize;
    St->f_frsize = kBlockSize;
    const uint64_t Free = static_cast<uint64_t>(Host.f_bavail) * Host.f_frsize / kBlockSize;
    St->f_blocks = static_cast<uint64_t>(Archive.st_size) / kBlockSize + Free;
    St->f_bfree = FWritable ? Free : 0;
    St->f_bavail = St->f_bfree;
    St->f_namemax = kMaxNameLength;
    return 0;
  }

  int GetXattr(const char* Path, const char* Name, char* Value, size_t Size) {
    if (std::strcmp(Name, kAttributesXattr) != 0) return -ENODATA;
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    const std::string Text = AttributeFlags(Info.Attributes, Info.HasPassword);
    if (Size == 0) return static_cast<int>(Text.size());
    if (Size < Text.size()) return -ERANGE;
    std::memcpy(Value, Text.data(), Text.size());
    return static_cast<int>(Text.size());
  }

  int ListXattr(const char* Path, char* List, size_t Size) {
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    const size_t Need = std::strlen(kAttributesXattr) + 1;
    if (Size == 0) return static_cast<int>(Need);
    if (Size < Need) return -ERANGE;
    std::memcpy(List, kAttributesXattr, Need);
    return static_cast<int>(Need);
  }

 private:
  static THandle& HandleOf(fuse_file_info* Fi) { return *reinterpret_cast<THandle*>(Fi->fh); }

  static bool IsDirty(THandle& H) {
    std::lock_guard NodeLock(H.Node->Lock);
    return H.Node->Dirty;
  }

  // The archive's path of a path from the kernel. A name the archive would
  // read differently is refused: "\" separates there, and longer names are cut.
  static int LibraryPathOf(const char* Path, std::string& Lib) {
    Lib = Path;
    if (Lib.empty() || Lib[0] != '/') return -ENOENT;
    size_t Start = 1;
    while (Start < Lib.size()) {
      size_t End = Lib.find('/', Start);
      if (End == std::string::npos) End = Lib.size();
      if (End - Start > kMaxNameLength) return -ENAMETOOLONG;
      Start = End + 1;
    }
    if (Lib.find('\\') != std::string::npos) return -ENOENT;
    return 0;
  }

  // A name a new entry may take.
  static int CheckNewName(const char* Path) {
    std::string Lib;
    if (int E = LibraryPathOf(Path, Lib); E != 0) return E == -ENOENT ? -EINVAL : E;
    const std::string Name = Lib.substr(Lib.find_last_of('/') + 1);
    if (!Addressable(Name) || Name == ".") return -EINVAL;
    return 0;
  }

  int NewEntryPath(const char* Path, std::string& Lib) {
    if (int E = CheckNewName(Path); E != 0) return E;
    LibraryPathOf(Path, Lib);
    const size_t Slash = Lib.find_last_of('/');
    const std::string Parent = Slash == 0 ? "/" : Lib.substr(0, Slash);
    TEntryInfo Folder;
    if (int E = LookUp(Parent.c_str(), Folder); E != 0) return E;
    if (!Folder.IsDirectory) return -ENOTDIR;
    TEntryInfo Existing;
    if (FSystem.GetEntryInfo(Lib, Existing)) return -EEXIST;
    return 0;
  }

  int LookUp(const char* Path, TEntryInfo& Info) {
    std::string Lib;
    if (int E = LibraryPathOf(Path, Lib); E != 0) return E;
    if (Lib == "/") {
      Info = TEntryInfo{};
      Info.Index = -1;
      Info.IsDirectory = true;
      Info.Attributes = kAttrDirectory;
      return 0;
    }
    return FSystem.GetEntryInfo(Lib, Info) ? 0 : -ENOENT;
  }

  // The full path of record Index from its parents' whole names.
  std::string PathOfIndex(int32_t Index) {
    std::vector<std::string> Names;
    TEntryInfo Info;
    for (int32_t I = Index; I >= 0 && Names.size() <= kMaxTreeDepth && FSystem.GetEntryInfoAt(I, Info);
         I = Info.ParentID == I ? -1 : Info.ParentID)
      Names.push_back(Info.Name);
    std::string Path;
    for (auto It = Names.rbegin(); It != Names.rend(); ++It) Path += "/" + *It;
    return Path.empty() ? "/" : Path;
  }

  std::string LibraryPathOfInfo(const TEntryInfo& Info) { return Info.Index < 0 ? "/" : PathOfIndex(Info.Index); }

  int Stat(const char* Path, struct stat* St) {
    TEntryInfo Info;
    if (int E = LookUp(Path, Info); E != 0) return E;
    return FillStat(Info, St);
  }

  // Path: the kernel's name of the entry, when the caller knows it.
  int FillStat(const TEntryInfo& Info, struct stat* St, const std::string& Path = {}) {
    std::memset(St, 0, sizeof *St);
    St->st_uid = FUid;
    St->st_gid = FGid;
    const mode_t Write = FWritable && (Info.Attributes & kAttrReadOnly) == 0 ? 0200 : 0;
    if (Info.IsDirectory) {
      St->st_mode = S_IFDIR | 0555 | Write;
      St->st_nlink = 2;
    } else {
      St->st_mode = S_IFREG | 0444 | Write;
      St->st_nlink = 1;
      St->st_size = LogicalSize(Info, Path);
      St->st_blocks = (Info.Size + 511) / 512;
    }
    St->st_blksize = kBlockSize;
    if (Info.Index < 0) {
      St->st_mtim = St->st_ctim = St->st_atim = FRootTime;
    } else {
      St->st_mtim = St->st_ctim = ToTimespec(Info.LastWriteTime);
      St->st_atim = ToTimespec(Info.LastAccessTime);
    }
    return 0;
  }

  // The size a reader sees: the open buffer's, or the stored file's logical one.
  int64_t LogicalSize(const TEntryInfo& Info, const std::string& Path) {
    if (std::shared_ptr<TNode> Open = FindNode(Info.Index)) {
      std::lock_guard NodeLock(Open->Lock);
      if (Open->ScratchFd >= 0) return Open->ScratchSize;
    }
    // Fewer than 128 stored bytes cannot hold a compressed file's header.
    if (Info.Size < kAacsHeaderSize) return Info.Size;
    {
      std::lock_guard Table(FTable);
      auto It = FSizes.find(Info.Index);
      if (It != FSizes.end() && It->second.Stored == Info.Size && It->second.Written == Info.LastWriteTime)
        return It->second.Logical;
    }
    int64_t Logical = Info.Size;
    try {
      // The kernel's path holds whole names, as does the one from the record's
      // parents; only the latter is sure to be current where entries can move.
      auto Stream = std::make_unique<TSFSFileStream>(
          &FSystem, FWritable || Path.empty() ? PathOfIndex(Info.Index) : Path, kModeReadOnly, FPassword, "", "", 0);
      Logical = Stream->GetSize();
      // A listing comes before the reads of its files: the first read opens nothing.
      if (FNoOpen && !Path.empty()) FReaders.Offer(Path, std::move(Stream));
    } catch (const std::exception&) {
      // A file with a password of its own that is not the archive's: its stored size.
    }
    std::lock_guard Table(FTable);
    FSizes[Info.Index] = {Info.Size, Info.LastWriteTime, Logical};
    return Logical;
  }

  void ForgetSize(int32_t Index) {
    std::lock_guard Table(FTable);
    FSizes.erase(Index);
  }

  std::shared_ptr<TNode> AcquireNode(int32_t Index) {
    std::lock_guard Table(FTable);
    std::shared_ptr<TNode>& Node = FNodes[Index];
    if (!Node) {
      Node = std::make_shared<TNode>();
      Node->Index = Index;
    }
    ++Node->Refs;
    return Node;
  }

  std::shared_ptr<TNode> FindNode(int32_t Index) {
    std::lock_guard Table(FTable);
    auto It = FNodes.find(Index);
    return It == FNodes.end() ? nullptr : It->second;
  }

  void ReleaseNode(const std::shared_ptr<TNode>& Node) {
    std::lock_guard Table(FTable);
    if (--Node->Refs > 0) return;
    auto It = FNodes.find(Node->Index);
    if (It != FNodes.end() && It->second == Node) FNodes.erase(It);
  }

  // A removed record's number may be handed to a new entry: open nodes of
  // the old one must never reach it.
  void MarkGone(int32_t Index) {
    ForgetSize(Index);
    std::lock_guard Table(FTable);
    auto It = FNodes.find(Index);
    if (It == FNodes.end()) return;
    It->second->Gone = true;
    FNodes.erase(It);
  }

  int Remove(const TEntryInfo& Info) {
    if (Info.Index < 0) return -EBUSY;
    if (!FSystem.DeleteFile(LibraryPathOfInfo(Info))) {
      // Refused: the entry is open (or a folder that is not empty), or the change failed.
      return FSystem.LastError < 0 ? ChangeError(FSystem) : -EBUSY;
    }
    MarkGone(Info.Index);
    return 0;
  }

  // Caller holds the node's lock.
  int OpenStream(THandle& H) {
    TNode& N = *H.Node;
    if (N.Gone) return -ENOENT;
    if (H.Stream && H.Generation == N.Generation) return 0;
    H.Stream.reset();
    try {
      H.Stream = std::make_unique<TSFSFileStream>(&FSystem, PathOfIndex(N.Index), kModeReadOnly, FPassword, "", "", 0);
    } catch (const std::exception&) {
      // Refused: a password of its own that is not the archive's, or a damaged header.
      return -EACCES;
    }
    H.Generation = N.Generation;
    N.Method = H.Stream->Inner().Method();
    return 0;
  }

  // The node's buffer, filled with the file's contents on first use. Caller holds the node's lock.
  int LoadBuffer(THandle& H) {
    TNode& N = *H.Node;
    if (N.Gone) return -ENOENT;
    if (N.ScratchFd >= 0) return 0;
    if (int E = OpenStream(H); E != 0) return E;
    const int Fd = MakeScratchFile();
    if (Fd < 0) return -EIO;
    std::vector<uint8_t> Chunk(kCopyChunk);
    int64_t Done = 0;
    try {
      for (;;) {
        const int32_t Got = H.Stream->ReadAt(Done, Chunk.data(), kCopyChunk);
        if (Got <= 0) break;
        if (!PWriteAll(Fd, Chunk.data(), static_cast<size_t>(Got), Done)) throw Exception("scratch file");
        Done += Got;
      }
    } catch (const std::exception&) {
      ::close(Fd);
      return -EIO;
    }
    N.ScratchFd = Fd;
    N.ScratchSize = Done;
    return 0;
  }

  // Writes the node's buffer into the archive as one change. Caller holds
  // the change lock exclusively and the node's lock.
  int CommitNode(TNode& N) {
    if (N.Gone) return -ENOENT;
    const std::string Path = PathOfIndex(N.Index);
    uint8_t Method = N.Method;
    // Plain contents that start like a compressed file would read back as
    // one: they go in compressed with the fastest method, as imports do.
    if (Method == 0 && N.ScratchSize >= kAacsHeaderSize) {
      uint8_t Head[sizeof kAacsSignature] = {};
      if (PReadAll(N.ScratchFd, Head, sizeof Head, 0) && HasAacsSignature(Head, N.ScratchSize))
        Method = kImportFallbackMethod;
    }
    FSystem.BeginUpdate();
    try {
      auto Raw = std::make_unique<TSFSUserFileStream>(&FSystem, Path, kModeReadWrite, FPassword, "", "");
      Raw->SetSize(0);
      Raw->Seek(0, soBeginning);
      TSFSAdvancedFileStream Stream(std::move(Raw), Method, FSystem.DefaultCompression(), true);
      const int32_t ChunkSize = std::max(Stream.CopyBufferSize(), 1);
      std::vector<uint8_t> Chunk(static_cast<size_t>(ChunkSize));
      for (int64_t Done = 0; Done < N.ScratchSize;) {
        const auto Count = static_cast<int32_t>(std::min<int64_t>(ChunkSize, N.ScratchSize - Done));
        if (!PReadAll(N.ScratchFd, Chunk.data(), static_cast<size_t>(Count), Done)) throw Exception("scratch file");
        Stream.WriteBuffer(Chunk.data(), Count);
        Done += Count;
      }
    } catch (const std::exception&) {
      const int Error = FSystem.LastError == ToCode(TResultCode::ContainerFull) ? -ENOSPC : -EIO;
      FSystem.Rollback();
      return Error;
    }
    if (!FSystem.Commit()) return ChangeError(FSystem);
    N.Dirty = false;
    N.Method = Method;
    ++N.Generation;
    ForgetSize(N.Index);
    return 0;
  }

  bool AnyOwnPassword() {
    std::vector<std::string> Folders = {"/"};
    std::unordered_set<int32_t> Seen;
    std::vector<TEntryInfo> Entries;
    while (!Folders.empty()) {
      const std::string Folder = std::move(Folders.back());
      Folders.pop_back();
      if (!FSystem.ListFolder(Folder, Entries)) continue;
      for (const TEntryInfo& E : Entries) {
        if (E.HasPassword) return true;
        // Damaged parent links must not send the walk round in a circle.
        if (E.IsDirectory && Seen.insert(E.Index).second) Folders.push_back(PathOfIndex(E.Index));
      }
    }
    return false;
  }

  // Read-only mounts that leave opening to the kernel: reads come by path.
  int ReadByPath(const char* Path, char* Buf, size_t Size, off_t Offset) {
    if (Offset < 0) return -EINVAL;
    std::shared_lock Change(FChange);
    try {
      const std::optional<int32_t> Got =
          FReaders.ReadAt(Path, Offset, Buf, static_cast<int32_t>(std::min<size_t>(Size, INT32_MAX)));
      // Not opened: a damaged header (files with a password of their own keep open()).
      return Got ? *Got : -EIO;
    } catch (const std::exception&) {
      return -EIO;
    }
  }

  std::unique_ptr<TSFSFileStream> OpenForReading(const std::string& Path) {
    std::string Lib;
    if (LibraryPathOf(Path.c_str(), Lib) != 0) return nullptr;
    try {
      return std::make_unique<TSFSFileStream>(&FSystem, Lib, kModeReadOnly, FPassword, "", "", 0);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  struct TSizeEntry {
    int64_t Stored = 0;
    int64_t Written = 0;
    int64_t Logical = 0;
  };

  TSingleFileSystem& FSystem;
  std::string FPassword;
  bool FWritable;
  uid_t FUid;
  gid_t FGid;
  timespec FRootTime{};
  // Shared by requests that read, exclusive for those that change the
  // archive: a change (BeginUpdate .. Commit) never lets a reader in halfway.
  std::shared_mutex FChange;
  std::mutex FTable;  // FNodes and FSizes; taken last, held briefly
  std::unordered_map<int32_t, std::shared_ptr<TNode>> FNodes;
  std::unordered_map<int32_t, TSizeEntry> FSizes;
  bool FNoOpen = false;
  TStreamPool FReaders{kKeptStreams, kKeptStreamsPerFile, kKeptUnreadStreams,
                       [this](const std::string& P) { return OpenForReading(P); }};
};

TMountFs& Fs() { return *static_cast<TMountFs*>(fuse_get_context()->private_data); }

// Requests end in a status; an error escaping from the library must not end the process.
template <typename F>
int Guarded(F&& Call) {
  try {
    return Call();
  } catch (const std::exception&) {
    return -EIO;
  }
}

fuse_operations MakeOperations(bool Writable) {
  fuse_operations Ops{};
  Ops.init = [](fuse_conn_info* Conn, fuse_config* Cfg) -> void* {
    Fs().Init(Conn, Cfg);
    return &Fs();
  };
  Ops.getattr = [](const char* P, struct stat* St, fuse_file_info*) { return Guarded([&] { return Fs().GetAttr(P, St); }); };
  Ops.opendir = [](const char* P, fuse_file_info* Fi) { return Guarded([&] { return Fs().OpenDir(P, Fi); }); };
  Ops.readdir = [](const char*, void* Buf, fuse_fill_dir_t Filler, off_t Off, fuse_file_info* Fi,
                   fuse_readdir_flags F) {
    return Guarded([&] { return Fs().ReadDir(Buf, Filler, Off, Fi, (F & FUSE_READDIR_PLUS) != 0); });
  };
  Ops.releasedir = [](const char*, fuse_file_info* Fi) { return Guarded([&] { return Fs().ReleaseDir(Fi); }); };
  Ops.open = [](const char* P, fuse_file_info* Fi) { return Guarded([&] { return Fs().Open(P, Fi); }); };
  Ops.create = [](const char* P, mode_t M, fuse_file_info* Fi) { return Guarded([&] { return Fs().Create(P, M, Fi); }); };
  Ops.read = [](const char* P, char* Buf, size_t Size, off_t Off, fuse_file_info* Fi) {
    return Guarded([&] { return Fs().Read(P, Buf, Size, Off, Fi); });
  };
  Ops.write = [](const char*, const char* Buf, size_t Size, off_t Off, fuse_file_info* Fi) {
    return Guarded([&] { return Fs().Write(Buf, Size, Off, Fi); });
  };
  Ops.truncate = [](const char* P, off_t Size, fuse_file_info* Fi) {
    return Guarded([&] { return Fs().Truncate(P, Size, Fi); });
  };
  // Read-only, a close has nothing to keep: without a flush handler the
  // kernel stops sending flushes, one round trip less for every file read.
  if (Writable) Ops.flush = [](const char*, fuse_file_info* Fi) { return Guarded([&] { return Fs().Flush(Fi); }); };
  Ops.fsync = [](const char*, int, fuse_file_info* Fi) { return Guarded([&] { return Fs().Fsync(Fi); }); };
  Ops.release = [](const char*, fuse_file_info* Fi) { return Guarded([&] { return Fs().Release(Fi); }); };
  Ops.unlink = [](const char* P) { return Guarded([&] { return Fs().Unlink(P); }); };
  Ops.rmdir = [](const char* P) { return Guarded([&] { return Fs().Rmdir(P); }); };
  Ops.mkdir = [](const char* P, mode_t) { return Guarded([&] { return Fs().Mkdir(P); }); };
  Ops.rename = [](const char* From, const char* To, unsigned int Flags) {
    return Guarded([&] { return Fs().Rename(From, To, Flags); });
  };
  Ops.chmod = [](const char* P, mode_t M, fuse_file_info*) { return Guarded([&] { return Fs().Chmod(P, M); }); };
  Ops.chown = [](const char*, uid_t U, gid_t G, fuse_file_info*) { return Guarded([&] { return Fs().Chown(U, G); }); };
  Ops.utimens = [](const char* P, const timespec Tv[2], fuse_file_info*) {
    return Guarded([&] { return Fs().Utimens(P, Tv); });
  };
  Ops.statfs = [](const char*, struct statvfs* St) { return Guarded([&] { return Fs().StatFs(St); }); };
  Ops.getxattr = [](const char* P, const char* N, char* V, size_t S) {
    return Guarded([&] { return Fs().GetXattr(P, N, V, S); });
  };
  Ops.listxattr = [](const char* P, char* L, size_t S) { return Guarded([&] { return Fs().ListXattr(P, L, S); }); };
  return Ops;
}

// fuse option values take "," as a separator; a literal one is escaped.
std::string EscapeOption(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    if (C == ',' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out;
}

// Serves requests on the calling thread until the session ends. A reader
// that walks a tree sends its next request a few dozen microseconds after a
// reply; waking a sleeping server for it costs more than that on a
// paravirtualised machine, so after a reply the loop keeps asking for up to
// kSpin before it sleeps. A spin that catches nothing (a slow reader, or
// busy processors that keep the reader from running) makes the loop sleep
// at once for the next 1, 2, 4, ... requests, so spinning never takes much
// processor time from others.
void ServeOnOneThread(fuse_session* Session) {
  using TClock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(100);
  constexpr int kMaxSkip = 256;
  const int Fd = fuse_session_fd(Session);
  // Should this fail, reads block and the loop never spins.
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  fuse_buf Buf{};
  int Skip = 0, Penalty = 0;
  while (!fuse_session_exited(Session)) {
    int Got = fuse_session_receive_buf(Session, &Buf);
    if (Got == -EAGAIN && Skip > 0) {
      --Skip;
    } else if (Got == -EAGAIN) {
      const auto Until = TClock::now() + kSpin;
      do Got = fuse_session_receive_buf(Session, &Buf);
      while (Got == -EAGAIN && TClock::now() < Until);
      Penalty = Got == -EAGAIN ? std::min(std::max(2 * Penalty, 1), kMaxSkip) : 0;
      Skip = Penalty;
    }
    if (Got == -EAGAIN) {
      pollfd P{Fd, POLLIN, 0};
      if (::poll(&P, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    if (Got == -EINTR) continue;
    if (Got <= 0) break;  // 0: unmounted
    fuse_session_process_buf(Session, &Buf);
  }
  std::free(Buf.mem);
}

}  // namespace

bool ServeMount(TSingleFileSystem& System, const std::string& Password, const TMountSettings& Settings,
                const std::function<void()>& Mounted, std::string& Error) {
  TMountFs MountFs(System, Password, Settings.Writable);
  // FUSE allocates a buffer for every read request, on whichever thread takes
  // it: one heap, keeping such blocks instead of mapping and unmapping them,
  // reads a large file about a third faster.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::vector<std::string> Args = {"sfs", "-o", "fsname=" + EscapeOption(Settings.FsName) + ",subtype=sfs"};
  if (!Settings.Writable) Args.insert(Args.end(), {"-o", "ro"});
  for (const std::string& O : Settings.FuseOptions) Args.insert(Args.end(), {"-o", O});
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  fuse_args FuseArgs = FUSE_ARGS_INIT(static_cast<int>(Argv.size()), Argv.data());
  const fuse_operations Ops = MakeOperations(Settings.Writable);
  fuse* Fuse = fuse_new(&FuseArgs, &Ops, sizeof Ops, &MountFs);
  fuse_opt_free_args(&FuseArgs);
  if (Fuse == nullptr) {
    Error = "FUSE refused the options";
    return false;
  }
  if (fuse_mount(Fuse, Settings.MountPoint.c_str()) != 0) {
    fuse_destroy(Fuse);
    Error = "cannot mount on " + Settings.MountPoint + " (is /dev/fuse usable, and fusermount3 installed?)";
    return false;
  }
  fuse_session* Session = fuse_get_session(Fuse);
  const bool Signals = fuse_set_signal_handlers(Session) == 0;
  Mounted();
  // Read-only, one thread serves every request: a reader waits for each
  // reply, and handing requests between worker threads cost more than
  // running two at once saved, even for several readers of compressed files.
  // A writable mount keeps its worker threads as before.
  if (Settings.Writable)
    fuse_loop_mt(Fuse, 0);
  else
    ServeOnOneThread(Session);
  if (Signals) fuse_remove_signal_handlers(Session);
  fuse_unmount(Fuse);
  fuse_destroy(Fuse);
  return true;
}

}  // namespace sfs::cli
