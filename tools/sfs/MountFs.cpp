#define FUSE_USE_VERSION 312
#include "tools/sfs/MountFs.h"

#include <fcntl.h>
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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/DiskFolder.h"
#include "platform/FileTime.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/EntryName.h"
#include "sfs/FileImport.h"
#include "sfs/FileStream.h"
#include "sfs/UserFileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/FolderReadAhead.h"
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
// What the read-ahead thread reads at once, and how far ahead it goes.
constexpr size_t kFetchPiece = 64 << 10;
constexpr TFolderReadAhead::TLimits kReadAheadLimits{};
// Listings kept for readdir without a handle: a folder's batches come one
// after the other.
constexpr size_t kKeptListings = 8;
// A read-only mount: nothing can change the archive while we hold it open
// (a writer's commit waits for its readers), so the kernel may keep what it saw.
constexpr double kReadOnlyCacheSeconds = 3600;
// A writable one: every change comes through us, but other handles may see it late.
constexpr double kWritableCacheSeconds = 1;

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

// A folder's entries as one listing gave them.
struct TListing {
  int32_t Folder = -1;  // record number; -1 for the root
  std::string Path;     // the folder's archive path; empty for the root
  std::vector<TEntryInfo> Entries;
  std::vector<std::string> Names;  // each entry's name in UTF-8, as the kernel sees it
};

struct TDirHandle {
  std::shared_ptr<const TListing> Listing;
};

struct THandle {
  std::shared_ptr<TNode> Node;
  std::unique_ptr<TSFSFileStream> Stream;  // open between the first read and the next close
  uint64_t Generation = 0;
  bool Writable = false;
};

// What the kernel knows an entry by. Numbers are never given twice, so a
// request for a removed entry cannot reach the one that takes its record.
struct TInode {
  int32_t Index = -1;
  uint64_t Lookups = 0;  // references the kernel holds
  bool Gone = false;     // removed from the archive
  // Where the last listing of its folder showed it, for reading ahead.
  int32_t Folder = -2;
  size_t Position = 0;
  // Its archive path, kept where nothing can move it (a read-only mount).
  std::string Path;
};

class TMountFs {
 public:
  TMountFs(TSingleFileSystem& System, std::string Password, bool Writable)
      : FSystem(System),
        FPassword(std::move(Password)),
        FWritable(Writable),
        FUid(::getuid()),
        FGid(::getgid()),
        FTimeout(Writable ? kWritableCacheSeconds : kReadOnlyCacheSeconds) {
    // No prompt can be answered from inside a file system request.
    FSystem.OnPassword = [](TSingleFileSystem&, const std::string&, std::string&, bool& Cancel) { Cancel = true; };
    struct stat St{};
    if (::stat(FSystem.FileName.c_str(), &St) == 0) FRootTime = St.st_mtim;
  }
  ~TMountFs() { WipeText(FPassword); }

  void Init(fuse_conn_info* Conn) {
    // Attributes with every listing, not only with a folder's first batch:
    // else each later entry costs a lookup of its own.
    Conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Read-only, the kernel may open files by itself: no open and no release
    // round trip per file. Not where a file has a password of its own: its
    // refusal belongs to open().
    FNoOpen = !FWritable && (Conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && !AnyOwnPassword();
    FNoOpenDir = !FWritable && (Conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
    // Files fetched ahead go straight into the kernel's cache, past open():
    // only where open() refuses nothing.
    if (FNoOpen && FSession != nullptr)
      FReadAhead = std::make_unique<TFolderReadAhead>([this](int32_t Index) { FetchAhead(Index); },
                                                      kReadAheadLimits);
  }

  void SetSession(fuse_session* Session) { FSession = Session; }
  // Before the session goes: the read-ahead thread uses it.
  void EndReadAhead() { FReadAhead.reset(); }

  // Called by the serving thread once the session ends: a fetch under way may
  // wait for a reply, so requests are served until it is over.
  void StopReadAhead() {
    if (FReadAhead) FReadAhead->RequestStop();
  }
  bool ReadAheadStopped() { return !FReadAhead || FReadAhead->Stopped(); }

  int Lookup(fuse_ino_t Parent, const char* Name, fuse_entry_param& Entry) {
    std::shared_lock Change(FChange);
    std::string Lib;
    if (int E = ChildPath(Parent, Name, Lib); E != 0) return E;
    TEntryInfo Info;
    if (!FSystem.GetEntryInfo(Lib, Info)) {
      // Remembered as missing for as long as entries are kept.
      Entry = fuse_entry_param{};
      Entry.entry_timeout = FWritable ? 0 : FTimeout;
      return 0;
    }
    return EntryOf(Info, Lib, Entry);
  }

  void Forget(fuse_ino_t Ino, uint64_t Count) {
    if (Ino == FUSE_ROOT_ID) return;
    std::lock_guard Table(FTable);
    auto It = FInodes.find(Ino);
    if (It == FInodes.end()) return;
    It->second.Lookups -= std::min(Count, It->second.Lookups);
    if (It->second.Lookups > 0) return;
    auto Of = FInodeOf.find(It->second.Index);
    if (Of != FInodeOf.end() && Of->second == Ino) FInodeOf.erase(Of);
    FInodes.erase(It);
  }

  int GetAttr(fuse_ino_t Ino, struct stat& St) {
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    return FillStat(Info, Ino, St);
  }

  int SetAttr(fuse_ino_t Ino, const struct stat& Attr, int ToSet, fuse_file_info* Fi, struct stat& Out) {
    if (!FWritable) return -EROFS;
    if ((ToSet & FUSE_SET_ATTR_MODE) != 0)
      if (int E = Chmod(Ino, Attr.st_mode); E != 0) return E;
    if ((ToSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
      const uid_t Uid = (ToSet & FUSE_SET_ATTR_UID) != 0 ? Attr.st_uid : static_cast<uid_t>(-1);
      const gid_t Gid = (ToSet & FUSE_SET_ATTR_GID) != 0 ? Attr.st_gid : static_cast<gid_t>(-1);
      if (int E = Chown(Uid, Gid); E != 0) return E;
    }
    if ((ToSet & FUSE_SET_ATTR_SIZE) != 0)
      if (int E = Truncate(Ino, Attr.st_size, Fi); E != 0) return E;
    if ((ToSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
      timespec When = Attr.st_mtim;
      if ((ToSet & FUSE_SET_ATTR_MTIME_NOW) != 0) ::clock_gettime(CLOCK_REALTIME, &When);
      if (int E = SetWriteTime(Ino, When); E != 0) return E;
    }
    return GetAttr(Ino, Out);
  }

  // A folder's listing is taken once at opendir; readdir hands it out from
  // the kernel's offset on.
  // Read-only, no open and release round trip per folder either: readdir
  // then comes without a handle and takes the listing from a few kept ones.
  int OpenDir(fuse_ino_t Ino, fuse_file_info* Fi) {
    if (FNoOpenDir) return -ENOSYS;
    std::shared_lock Change(FChange);
    auto D = std::make_unique<TDirHandle>();
    if (int E = MakeListing(Ino, D->Listing); E != 0) return E;
    Fi->fh = reinterpret_cast<uint64_t>(D.release());
    return 0;
  }

  void ReleaseDir(fuse_file_info* Fi) {
    delete reinterpret_cast<TDirHandle*>(Fi->fh);
    Fi->fh = 0;
  }

  // Fills Out with the entries from Offset on, as many as Size bytes hold;
  // returns the bytes used.
  // Offsets count ".", ".." and the entries; each one passed is the next
  // one's. Entries given with attributes reach the kernel's cache, so no
  // lookup follows for them.
  int ReadDir(fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi, bool Plus,
              std::vector<char>& Out) {
    std::shared_lock Change(FChange);
    std::shared_ptr<const TListing> Listing;
    if (Fi->fh != 0)
      Listing = reinterpret_cast<const TDirHandle*>(Fi->fh)->Listing;
    else if (int E = KeptListing(Ino, Listing); E != 0)
      return E;
    const TListing& D = *Listing;
    if (Out.size() < Size) Out.resize(Size);
    size_t Used = 0;
    for (auto I = static_cast<size_t>(std::max<off_t>(Offset, 0)); I < D.Entries.size() + 2; ++I) {
      const auto Next = static_cast<off_t>(I + 1);
      const bool Dot = I < 2;
      const TEntryInfo* E = Dot ? nullptr : &D.Entries[I - 2];
      const char* Name = Dot ? (I == 0 ? "." : "..") : D.Names[I - 2].c_str();
      const size_t Need = Plus ? fuse_add_direntry_plus(Req, nullptr, 0, Name, nullptr, Next)
                               : fuse_add_direntry(Req, nullptr, 0, Name, nullptr, Next);
      if (Need > Size - Used) break;
      fuse_entry_param Entry{};
      if (Plus && !Dot) {
        // Counted as a lookup only now that it is sure to go out.
        EntryOf(*E, D.Path + "/" + E->Name, Entry);
        NotePlace(Entry.ino, D.Folder, I - 2);
      } else {
        Entry.attr.st_ino = kUnknownIno;
        Entry.attr.st_mode = Dot || E->IsDirectory ? S_IFDIR : S_IFREG;
      }
      char* At = Out.data() + Used;
      if (Plus)
        fuse_add_direntry_plus(Req, At, Size - Used, Name, &Entry, Next);
      else
        fuse_add_direntry(Req, At, Size - Used, Name, &Entry.attr, Next);
      Used += Need;
    }
    return static_cast<int>(Used);
  }

  int Open(fuse_ino_t Ino, fuse_file_info* Fi) {
    const int Access = Fi->flags & O_ACCMODE;
    const bool Writing = Access != O_RDONLY;
    if (Writing && !FWritable) return -EROFS;
    // The kernel then opens every file by itself: reads come without a handle.
    if (FNoOpen) return -ENOSYS;
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    if (Info.IsDirectory) return -EISDIR;
    if (Writing && (Info.Attributes & kAttrReadOnly) != 0) return -EACCES;
    auto H = std::make_unique<THandle>();
    H->Writable = Writing;
    H->Node = AcquireNode(Info.Index);
    {
      std::lock_guard NodeLock(H->Node->Lock);
      // Opening now reports a password or a damaged header here, not at the first read.
      int E = OpenStream(*H);
      // The kernel leaves O_TRUNC to the open itself: the contents start over.
      if (E == 0 && Writing && (Fi->flags & O_TRUNC) != 0) E = EmptyBuffer(*H->Node);
      if (E != 0) {
        ReleaseNode(H->Node);
        return E;
      }
    }
    if (!FWritable) Fi->keep_cache = 1;
    Fi->fh = reinterpret_cast<uint64_t>(H.release());
    return 0;
  }

  int Create(fuse_ino_t Parent, const char* Name, mode_t Mode, fuse_file_info* Fi, fuse_entry_param& Entry) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    std::string Lib;
    if (int E = NewEntryPath(Parent, Name, Lib); E != 0) return E;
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
    EntryOf(Info, Lib, Entry);
    Fi->fh = reinterpret_cast<uint64_t>(H.release());
    return 0;
  }

  int Read(fuse_ino_t Ino, char* Buf, size_t Size, off_t Offset, fuse_file_info* Fi) {
    if (Offset < 0) return -EINVAL;
    if (Fi->fh == 0) return ReadWithoutHandle(Ino, Buf, Size, Offset);
    THandle& H = HandleOf(Fi);
    std::shared_lock Change(FChange);
    std::lock_guard NodeLock(H.Node->Lock);
    TNode& N = *H.Node;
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

  void Release(fuse_file_info* Fi) {
    if (Fi->fh == 0) return;  // opened by the kernel itself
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
  }

  int Unlink(fuse_ino_t Parent, const char* Name) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = ChildInfo(Parent, Name, Info); E != 0) return E;
    if (Info.IsDirectory) return -EISDIR;
    return Remove(Info);
  }

  int Rmdir(fuse_ino_t Parent, const char* Name) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = ChildInfo(Parent, Name, Info); E != 0) return E;
    if (!Info.IsDirectory) return -ENOTDIR;
    std::vector<TEntryInfo> Children;
    FSystem.ListFolder(PathOfIndex(Info.Index), Children);
    if (!Children.empty()) return -ENOTEMPTY;
    return Remove(Info);
  }

  int Mkdir(fuse_ino_t Parent, const char* Name, fuse_entry_param& Entry) {
    if (!FWritable) return -EROFS;
    std::unique_lock Change(FChange);
    std::string Lib;
    if (int E = NewEntryPath(Parent, Name, Lib); E != 0) return E;
    TArchivePath Failed;
    std::string Error;
    if (!MakeFolders(FSystem, SplitArchivePath(Lib), Failed, Error)) return ChangeError(FSystem);
    TEntryInfo Info;
    if (!FSystem.GetEntryInfo(Lib, Info)) return -EIO;
    return EntryOf(Info, Lib, Entry);
  }

  int Rename(fuse_ino_t FromParent, const char* FromName, fuse_ino_t ToParent, const char* ToName,
             unsigned int Flags) {
    if (!FWritable) return -EROFS;
    if ((Flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    std::unique_lock Change(FChange);
    std::string FromLib;
    std::string ToLib;
    if (int E = ChildPath(FromParent, FromName, FromLib); E != 0) return E;
    TEntryInfo Source;
    if (!FSystem.GetEntryInfo(FromLib, Source)) return -ENOENT;
    if (int E = NewChildPath(ToParent, ToName, ToLib); E != 0) return E;
    TEntryInfo Target;
    const bool Exists = FSystem.GetEntryInfo(ToLib, Target);
    if (!Exists || Target.Index == Source.Index) {
      const int32_t Code = FSystem.RenameFile(FromLib, ToLib);
      return Code == 0 ? 0 : RenameError(Code);
    }
    if ((Flags & RENAME_NOREPLACE) != 0) return -EEXIST;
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

  int StatFs(struct statvfs& St) {
    std::string Folder = FSystem.FileName;
    const size_t Slash = Folder.find_last_of('/');
    Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Folder.substr(0, Slash);
    struct statvfs Host{};
    if (::statvfs(Folder.c_str(), &Host) != 0) return -errno;
    struct stat Archive{};
    ::stat(FSystem.FileName.c_str(), &Archive);
    St = {};
    St.f_bsize = kBlockSize;
    St.f_frsize = kBlockSize;
    const uint64_t Free = static_cast<uint64_t>(Host.f_bavail) * Host.f_frsize / kBlockSize;
    St.f_blocks = static_cast<uint64_t>(Archive.st_size) / kBlockSize + Free;
    St.f_bfree = FWritable ? Free : 0;
    St.f_bavail = St.f_bfree;
    St.f_namemax = kMaxEntryNameBytes;
    return 0;
  }

  // The attribute's text, or an error.
  int GetXattr(fuse_ino_t Ino, const char* Name, std::string& Text) {
    if (std::strcmp(Name, kAttributesXattr) != 0) return -ENODATA;
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    Text = AttributeFlags(Info.Attributes, Info.HasPassword);
    return 0;
  }

  int ListXattr(fuse_ino_t Ino, std::string& List) {
    std::shared_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    List.assign(kAttributesXattr, std::strlen(kAttributesXattr) + 1);
    return 0;
  }

 private:
  static constexpr fuse_ino_t kUnknownIno = 0xffffffff;

  static THandle& HandleOf(fuse_file_info* Fi) { return *reinterpret_cast<THandle*>(Fi->fh); }

  static bool IsDirty(THandle& H) {
    std::lock_guard NodeLock(H.Node->Lock);
    return H.Node->Dirty;
  }

  int Chmod(fuse_ino_t Ino, mode_t Mode) {
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    if (Info.Index < 0) return 0;
    const int32_t Attributes =
        (Mode & 0222) != 0 ? Info.Attributes & ~kAttrReadOnly : Info.Attributes | kAttrReadOnly;
    if (Attributes == Info.Attributes) return 0;
    return FSystem.FileSetAttr(PathOfIndex(Info.Index), Attributes) == 0 ? 0 : ChangeError(FSystem);
  }

  int Chown(uid_t Uid, gid_t Gid) const {
    // Everything belongs to the mounting user; only that owner can be "set".
    const bool UidOk = Uid == static_cast<uid_t>(-1) || Uid == FUid;
    const bool GidOk = Gid == static_cast<gid_t>(-1) || Gid == FGid;
    return UidOk && GidOk ? 0 : -EPERM;
  }

  int Truncate(fuse_ino_t Ino, off_t Size, fuse_file_info* Fi) {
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
    if (int E = InfoOf(Ino, Info); E != 0) return E;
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

  int SetWriteTime(fuse_ino_t Ino, const timespec& When) {
    std::unique_lock Change(FChange);
    TEntryInfo Info;
    if (int E = InfoOf(Ino, Info); E != 0) return E;
    if (Info.Index < 0) return 0;
    const int64_t Micros = static_cast<int64_t>(When.tv_sec) * 1000000 + When.tv_nsec / 1000;
    return FSystem.SetLastWriteTime(PathOfIndex(Info.Index), UnixMicrosToFileTime(Micros)) == 0
               ? 0
               : ChangeError(FSystem);
  }

  // The record behind a kernel's number; -1 for the root.
  int IndexOf(fuse_ino_t Ino, int32_t& Index) {
    if (Ino == FUSE_ROOT_ID) {
      Index = -1;
      return 0;
    }
    std::lock_guard Table(FTable);
    auto It = FInodes.find(Ino);
    if (It == FInodes.end() || It->second.Gone) return -ENOENT;
    Index = It->second.Index;
    return 0;
  }

  int InfoOf(fuse_ino_t Ino, TEntryInfo& Info) {
    int32_t Index = -1;
    if (int E = IndexOf(Ino, Index); E != 0) return E;
    if (Index < 0) {
      Info = TEntryInfo{};
      Info.Index = -1;
      Info.IsDirectory = true;
      Info.Attributes = kAttrDirectory;
      return 0;
    }
    return FSystem.GetEntryInfoAt(Index, Info) ? 0 : -ENOENT;
  }

  int PathOfNode(fuse_ino_t Ino, std::string& Lib) {
    if (Ino == FUSE_ROOT_ID) {
      Lib = "/";
      return 0;
    }
    int32_t Index = -1;
    {
      std::lock_guard Table(FTable);
      auto It = FInodes.find(Ino);
      if (It == FInodes.end() || It->second.Gone) return -ENOENT;
      if (!It->second.Path.empty()) {
        Lib = It->second.Path;
        return 0;
      }
      Index = It->second.Index;
    }
    Lib = PathOfIndex(Index);
    return 0;
  }

  // The archive's path of Name (UTF-8) in the folder Parent. A name the
  // archive would read differently is refused: "\" separates there; one the
  // code page cannot hold names nothing.
  int ChildPath(fuse_ino_t Parent, const char* Name, std::string& Lib) {
    const std::string_view View(Name);
    // No longer than the names a listing shows.
    if (View.size() > kMaxEntryNameBytes) return -ENAMETOOLONG;
    std::string Stored;
    if (!Addressable(View) || !FSystem.CodePage().FromUtf8(View, Stored)) return -ENOENT;
    if (int E = PathOfNode(Parent, Lib); E != 0) return E;
    if (Lib == "/") Lib.clear();
    Lib += '/';
    Lib += Stored;
    return 0;
  }

  // The same for a name a new entry may take: what add would store.
  int NewChildPath(fuse_ino_t Parent, const char* Name, std::string& Lib) {
    std::string Stored;
    switch (CheckEntryName(Name, FSystem.CodePage(), Stored)) {
      case TNameRefusal::None: break;
      case TNameRefusal::CodePage: return -EILSEQ;
      case TNameRefusal::TooLong: return -ENAMETOOLONG;
      default: return -EINVAL;
    }
    return ChildPath(Parent, Name, Lib);
  }

  int ChildInfo(fuse_ino_t Parent, const char* Name, TEntryInfo& Info) {
    std::string Lib;
    if (int E = ChildPath(Parent, Name, Lib); E != 0) return E;
    return FSystem.GetEntryInfo(Lib, Info) ? 0 : -ENOENT;
  }

  int NewEntryPath(fuse_ino_t Parent, const char* Name, std::string& Lib) {
    if (int E = NewChildPath(Parent, Name, Lib); E != 0) return E;
    TEntryInfo Folder;
    if (int E = InfoOf(Parent, Folder); E != 0) return E;
    if (!Folder.IsDirectory) return -ENOTDIR;
    TEntryInfo Existing;
    if (FSystem.GetEntryInfo(Lib, Existing)) return -EEXIST;
    return 0;
  }

  void NotePlace(fuse_ino_t Ino, int32_t Folder, size_t Position) {
    std::lock_guard Table(FTable);
    auto It = FInodes.find(Ino);
    if (It == FInodes.end()) return;
    It->second.Folder = Folder;
    It->second.Position = Position;
  }

  // Reads record Index whole, as far as the read-ahead's limit, and hands it
  // to the kernel's cache. Runs on the read-ahead thread.
  void FetchAhead(int32_t Index) {
    fuse_ino_t Ino = 0;
    std::string Lib;
    {
      std::lock_guard Table(FTable);
      auto It = FInodeOf.find(Index);
      if (It == FInodeOf.end()) return;  // the kernel forgot it
      Ino = It->second;
      Lib = FInodes[Ino].Path;
    }
    const auto Limit = static_cast<size_t>(kReadAheadLimits.LargestFile);
    FFetched.resize(Limit);
    size_t Done = 0;
    {
      std::shared_lock Change(FChange);
      if (Lib.empty()) Lib = PathOfIndex(Index);
      // In pieces: a request waiting for the container gets in between.
      while (Done < Limit) {
        const auto Piece = static_cast<int32_t>(std::min<size_t>(Limit - Done, kFetchPiece));
        const std::optional<int32_t> Got = FReaders.ReadAt(Lib, static_cast<int64_t>(Done), FFetched.data() + Done, Piece);
        if (!Got || *Got <= 0) break;
        Done += static_cast<size_t>(*Got);
      }
    }
    if (Done == 0) return;
    // Outside every lock: the kernel may hold this until a read of the same
    // pages that is already on its way has its reply.
    fuse_bufvec Buf = FUSE_BUFVEC_INIT(Done);
    Buf.buf[0].mem = FFetched.data();
    fuse_lowlevel_notify_store(FSession, Ino, 0, &Buf, static_cast<fuse_buf_copy_flags>(0));
  }

  // A fresh listing of the folder Ino. Caller holds the change lock.
  int MakeListing(fuse_ino_t Ino, std::shared_ptr<const TListing>& Out) {
    auto D = std::make_shared<TListing>();
    if (int E = IndexOf(Ino, D->Folder); E != 0) return E;
    std::string Lib;
    if (int E = PathOfNode(Ino, Lib); E != 0) return E;
    D->Path = Lib == "/" ? "" : Lib;
    if (!FSystem.ListFolder(Lib, D->Entries)) return FSystem.FileExists(Lib) ? -ENOTDIR : -ENOENT;
    // A name no path can reach (damage, or ".."), or none on this side (a byte
    // the code page leaves undefined, too long in UTF-8) is left out.
    size_t Kept = 0;
    D->Names.reserve(D->Entries.size());
    for (size_t I = 0; I < D->Entries.size(); ++I) {
      const std::string& Name = D->Entries[I].Name;
      std::string Utf8;
      if (!Addressable(Name) || !FSystem.NameToUtf8(Name, Utf8) || Utf8.size() > kMaxEntryNameBytes) continue;
      if (Kept != I) D->Entries[Kept] = std::move(D->Entries[I]);
      ++Kept;
      D->Names.push_back(std::move(Utf8));
    }
    D->Entries.resize(Kept);
    if (FReadAhead) {
      std::vector<TFolderReadAhead::TFile> Files;
      Files.reserve(D->Entries.size());
      for (const TEntryInfo& E : D->Entries) Files.push_back({E.Index, E.Size, E.IsDirectory});
      FReadAhead->Listed(D->Folder, std::move(Files));
    }
    Out = std::move(D);
    return 0;
  }

  // The listing of Ino for a readdir without a handle (read-only mounts,
  // where listings never change): a listing goes out in several batches.
  int KeptListing(fuse_ino_t Ino, std::shared_ptr<const TListing>& Out) {
    {
      std::lock_guard Table(FTable);
      for (const auto& [Kept, Listing] : FListings)
        if (Kept == Ino) {
          Out = Listing;
          return 0;
        }
    }
    if (int E = MakeListing(Ino, Out); E != 0) return E;
    std::lock_guard Table(FTable);
    FListings.emplace_front(Ino, Out);
    if (FListings.size() > kKeptListings) FListings.pop_back();
    return 0;
  }

  // The kernel's number for record Index, counted as one more lookup.
  fuse_ino_t Remember(int32_t Index, const std::string& Lib) {
    std::lock_guard Table(FTable);
    auto [Of, Fresh] = FInodeOf.try_emplace(Index, FNextIno);
    TInode& Inode = FInodes[Of->second];
    if (Fresh) {
      ++FNextIno;
      Inode.Index = Index;
      if (!FWritable) Inode.Path = Lib;
    }
    ++Inode.Lookups;
    return Of->second;
  }

  // The reply to a lookup of Info, at the archive path Lib.
  int EntryOf(const TEntryInfo& Info, const std::string& Lib, fuse_entry_param& Entry) {
    Entry = fuse_entry_param{};
    Entry.ino = Remember(Info.Index, Lib);
    Entry.attr_timeout = FTimeout;
    Entry.entry_timeout = FTimeout;
    return FillStat(Info, Entry.ino, Entry.attr, Lib);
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

  // Path: the entry's archive path, when the caller knows it.
  int FillStat(const TEntryInfo& Info, fuse_ino_t Ino, struct stat& St, const std::string& Path = {}) {
    St = {};
    St.st_ino = Ino;
    St.st_uid = FUid;
    St.st_gid = FGid;
    const mode_t Write = FWritable && (Info.Attributes & kAttrReadOnly) == 0 ? 0200 : 0;
    if (Info.IsDirectory) {
      St.st_mode = S_IFDIR | 0555 | Write;
      St.st_nlink = 2;
    } else {
      St.st_mode = S_IFREG | 0444 | Write;
      St.st_nlink = 1;
      St.st_size = LogicalSize(Info, Path);
      St.st_blocks = (Info.Size + 511) / 512;
    }
    St.st_blksize = kBlockSize;
    if (Info.Index < 0) {
      St.st_mtim = St.st_ctim = St.st_atim = FRootTime;
    } else {
      St.st_mtim = St.st_ctim = ToTimespec(Info.LastWriteTime);
      St.st_atim = ToTimespec(Info.LastAccessTime);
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
      // A listing's path may predate a rename where entries can move; the
      // record's parents give the current one.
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
    if (auto Of = FInodeOf.find(Index); Of != FInodeOf.end()) {
      FInodes[Of->second].Gone = true;
      FInodeOf.erase(Of);
    }
    auto It = FNodes.find(Index);
    if (It == FNodes.end()) return;
    It->second->Gone = true;
    FNodes.erase(It);
  }

  int Remove(const TEntryInfo& Info) {
    if (Info.Index < 0) return -EBUSY;
    if (!FSystem.DeleteFile(PathOfIndex(Info.Index))) {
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

  // The node's buffer, emptied: kept in the archive at the next close or
  // fsync. Caller holds the node's lock.
  static int EmptyBuffer(TNode& N) {
    if (N.ScratchFd < 0)
      N.ScratchFd = MakeScratchFile();
    else if (::ftruncate(N.ScratchFd, 0) != 0)
      return -errno;
    if (N.ScratchFd < 0) return -EIO;
    N.ScratchSize = 0;
    N.Dirty = true;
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

  // Read-only mounts that leave opening to the kernel: reads come without a
  // handle, and go to the streams kept by path.
  int ReadWithoutHandle(fuse_ino_t Ino, char* Buf, size_t Size, off_t Offset) {
    std::shared_lock Change(FChange);
    std::string Lib;
    if (int E = PathOfNode(Ino, Lib); E != 0) return E;
    if (Offset == 0 && FReadAhead) {
      int32_t Folder = -2;
      size_t Position = 0;
      {
        std::lock_guard Table(FTable);
        if (auto It = FInodes.find(Ino); It != FInodes.end()) {
          Folder = It->second.Folder;
          Position = It->second.Position;
        }
      }
      if (Folder != -2) FReadAhead->Read(Folder, Position);
    }
    try {
      const std::optional<int32_t> Got =
          FReaders.ReadAt(Lib, Offset, Buf, static_cast<int32_t>(std::min<size_t>(Size, INT32_MAX)));
      // Not opened: a damaged header (files with a password of their own keep open()).
      return Got ? *Got : -EIO;
    } catch (const std::exception&) {
      return -EIO;
    }
  }

  std::unique_ptr<TSFSFileStream> OpenForReading(const std::string& Lib) {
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
  double FTimeout;  // how long the kernel may keep entries and attributes
  timespec FRootTime{};
  // Shared by requests that read, exclusive for those that change the
  // archive: a change (BeginUpdate .. Commit) never lets a reader in halfway.
  std::shared_mutex FChange;
  std::mutex FTable;  // FInodes, FInodeOf, FNodes and FSizes; taken last, held briefly
  std::unordered_map<fuse_ino_t, TInode> FInodes;
  std::unordered_map<int32_t, fuse_ino_t> FInodeOf;
  fuse_ino_t FNextIno = FUSE_ROOT_ID + 1;
  std::unordered_map<int32_t, std::shared_ptr<TNode>> FNodes;
  std::unordered_map<int32_t, TSizeEntry> FSizes;
  bool FNoOpen = false;
  bool FNoOpenDir = false;
  std::deque<std::pair<fuse_ino_t, std::shared_ptr<const TListing>>> FListings;  // most recent first
  fuse_session* FSession = nullptr;
  std::vector<char> FFetched;  // the read-ahead thread's
  TStreamPool FReaders{kKeptStreams, kKeptStreamsPerFile, kKeptUnreadStreams,
                       [this](const std::string& P) { return OpenForReading(P); }};
  // Last: its thread stops before anything it uses goes.
  std::unique_ptr<TFolderReadAhead> FReadAhead;
};

TMountFs& Fs(fuse_req_t Req) { return *static_cast<TMountFs*>(fuse_req_userdata(Req)); }

// Requests end in a reply; an error escaping from the library must not end the process.
template <typename F>
int Guarded(F&& Call) {
  try {
    return Call();
  } catch (const std::exception&) {
    return -EIO;
  }
}

void ReplyStatus(fuse_req_t Req, int Result) { fuse_reply_err(Req, -Result); }

// Each answers a request with what it asked for, or with the error of Result.
void ReplyEntry(fuse_req_t Req, int Result, const fuse_entry_param& Entry) {
  if (Result == 0)
    fuse_reply_entry(Req, &Entry);
  else
    fuse_reply_err(Req, -Result);
}

void ReplyAttr(fuse_req_t Req, int Result, const struct stat& St) {
  if (Result == 0)
    fuse_reply_attr(Req, &St, 0);
  else
    fuse_reply_err(Req, -Result);
}

void ReplyOpen(fuse_req_t Req, int Result, const fuse_file_info* Fi) {
  if (Result == 0)
    fuse_reply_open(Req, Fi);
  else
    fuse_reply_err(Req, -Result);
}

void ReplyBytes(fuse_req_t Req, int Result, const char* Data, size_t Size) {
  if (Result >= 0)
    fuse_reply_buf(Req, Data, Size);
  else
    fuse_reply_err(Req, -Result);
}

void ReplyXattr(fuse_req_t Req, int Result, const std::string& Value, size_t Size) {
  if (Result != 0)
    fuse_reply_err(Req, -Result);
  else if (Size == 0)
    fuse_reply_xattr(Req, Value.size());
  else if (Size < Value.size())
    fuse_reply_err(Req, ERANGE);
  else
    fuse_reply_buf(Req, Value.data(), Value.size());
}

// Space for replies, one per serving thread: kept, so no request allocates.
std::vector<char>& ReplySpace() {
  thread_local std::vector<char> Space;
  return Space;
}

void ServeReadDir(fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi, bool Plus) {
  std::vector<char>& Out = ReplySpace();
  const int Result = Guarded([&] { return Fs(Req).ReadDir(Req, Ino, Size, Offset, Fi, Plus, Out); });
  ReplyBytes(Req, Result, Out.data(), static_cast<size_t>(std::max(Result, 0)));
}

fuse_lowlevel_ops MakeOperations(bool Writable) {
  fuse_lowlevel_ops Ops{};
  Ops.init = [](void* Data, fuse_conn_info* Conn) { static_cast<TMountFs*>(Data)->Init(Conn); };
  Ops.lookup = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    fuse_entry_param Entry{};
    ReplyEntry(Req, Guarded([&] { return Fs(Req).Lookup(Parent, Name, Entry); }), Entry);
  };
  Ops.forget = [](fuse_req_t Req, fuse_ino_t Ino, uint64_t Count) {
    Fs(Req).Forget(Ino, Count);
    fuse_reply_none(Req);
  };
  Ops.forget_multi = [](fuse_req_t Req, size_t Count, fuse_forget_data* List) {
    for (size_t I = 0; I < Count; ++I) Fs(Req).Forget(List[I].ino, List[I].nlookup);
    fuse_reply_none(Req);
  };
  Ops.getattr = [](fuse_req_t Req, fuse_ino_t Ino, fuse_file_info*) {
    struct stat St{};
    ReplyAttr(Req, Guarded([&] { return Fs(Req).GetAttr(Ino, St); }), St);
  };
  Ops.setattr = [](fuse_req_t Req, fuse_ino_t Ino, struct stat* Attr, int ToSet, fuse_file_info* Fi) {
    struct stat St{};
    ReplyAttr(Req, Guarded([&] { return Fs(Req).SetAttr(Ino, *Attr, ToSet, Fi, St); }), St);
  };
  Ops.opendir = [](fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    ReplyOpen(Req, Guarded([&] { return Fs(Req).OpenDir(Ino, Fi); }), Fi);
  };
  Ops.readdir = [](fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi) {
    ServeReadDir(Req, Ino, Size, Offset, Fi, false);
  };
  Ops.readdirplus = [](fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi) {
    ServeReadDir(Req, Ino, Size, Offset, Fi, true);
  };
  Ops.releasedir = [](fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
    Fs(Req).ReleaseDir(Fi);
    ReplyStatus(Req, 0);
  };
  Ops.open = [](fuse_req_t Req, fuse_ino_t Ino, fuse_file_info* Fi) {
    ReplyOpen(Req, Guarded([&] { return Fs(Req).Open(Ino, Fi); }), Fi);
  };
  Ops.create = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t Mode, fuse_file_info* Fi) {
    fuse_entry_param Entry{};
    const int Result = Guarded([&] { return Fs(Req).Create(Parent, Name, Mode, Fi, Entry); });
    if (Result == 0)
      fuse_reply_create(Req, &Entry, Fi);
    else
      ReplyStatus(Req, Result);
  };
  Ops.read = [](fuse_req_t Req, fuse_ino_t Ino, size_t Size, off_t Offset, fuse_file_info* Fi) {
    std::vector<char>& Out = ReplySpace();
    if (Out.size() < Size) Out.resize(Size);
    const int Result = Guarded([&] { return Fs(Req).Read(Ino, Out.data(), Size, Offset, Fi); });
    ReplyBytes(Req, Result, Out.data(), static_cast<size_t>(std::max(Result, 0)));
  };
  Ops.write = [](fuse_req_t Req, fuse_ino_t, const char* Buf, size_t Size, off_t Offset, fuse_file_info* Fi) {
    const int Result = Guarded([&] { return Fs(Req).Write(Buf, Size, Offset, Fi); });
    if (Result >= 0)
      fuse_reply_write(Req, static_cast<size_t>(Result));
    else
      ReplyStatus(Req, Result);
  };
  // Read-only, a close has nothing to keep: without a flush handler the
  // kernel stops sending flushes, one round trip less for every file read.
  if (Writable)
    Ops.flush = [](fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
      ReplyStatus(Req, Guarded([&] { return Fs(Req).Flush(Fi); }));
    };
  Ops.fsync = [](fuse_req_t Req, fuse_ino_t, int, fuse_file_info* Fi) {
    ReplyStatus(Req, Guarded([&] { return Fs(Req).Fsync(Fi); }));
  };
  Ops.release = [](fuse_req_t Req, fuse_ino_t, fuse_file_info* Fi) {
    ReplyStatus(Req, Guarded([&] { return Fs(Req).Release(Fi), 0; }));
  };
  Ops.unlink = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    ReplyStatus(Req, Guarded([&] { return Fs(Req).Unlink(Parent, Name); }));
  };
  Ops.rmdir = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name) {
    ReplyStatus(Req, Guarded([&] { return Fs(Req).Rmdir(Parent, Name); }));
  };
  Ops.mkdir = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name, mode_t) {
    fuse_entry_param Entry{};
    ReplyEntry(Req, Guarded([&] { return Fs(Req).Mkdir(Parent, Name, Entry); }), Entry);
  };
  Ops.rename = [](fuse_req_t Req, fuse_ino_t Parent, const char* Name, fuse_ino_t NewParent, const char* NewName,
                  unsigned int Flags) {
    ReplyStatus(Req, Guarded([&] { return Fs(Req).Rename(Parent, Name, NewParent, NewName, Flags); }));
  };
  Ops.statfs = [](fuse_req_t Req, fuse_ino_t) {
    struct statvfs St{};
    const int Result = Guarded([&] { return Fs(Req).StatFs(St); });
    if (Result == 0)
      fuse_reply_statfs(Req, &St);
    else
      ReplyStatus(Req, Result);
  };
  Ops.getxattr = [](fuse_req_t Req, fuse_ino_t Ino, const char* Name, size_t Size) {
    std::string Value;
    ReplyXattr(Req, Guarded([&] { return Fs(Req).GetXattr(Ino, Name, Value); }), Value, Size);
  };
  Ops.listxattr = [](fuse_req_t Req, fuse_ino_t Ino, size_t Size) {
    std::string List;
    ReplyXattr(Req, Guarded([&] { return Fs(Req).ListXattr(Ino, List); }), List, Size);
  };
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
// Once the session is told to end (a signal), requests are still served
// until the read-ahead has stopped: a fetch may wait for one of them.
void ServeOnOneThread(fuse_session* Session, TMountFs& Fs) {
  using TClock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(100);
  constexpr int kMaxSkip = 256;
  const int Fd = fuse_session_fd(Session);
  // Should this fail, reads block and the loop never spins.
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  fuse_buf Buf{};
  int Skip = 0, Penalty = 0;
  for (;;) {
    const bool Ending = fuse_session_exited(Session) != 0;
    if (Ending) {
      Fs.StopReadAhead();
      if (Fs.ReadAheadStopped()) break;
    }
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
      if (::poll(&P, 1, Ending ? 10 : -1) < 0 && errno != EINTR) break;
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
  const fuse_lowlevel_ops Ops = MakeOperations(Settings.Writable);
  fuse_session* Session = fuse_session_new(&FuseArgs, &Ops, sizeof Ops, &MountFs);
  fuse_opt_free_args(&FuseArgs);
  if (Session == nullptr) {
    Error = "FUSE refused the options";
    return false;
  }
  MountFs.SetSession(Session);
  if (fuse_session_mount(Session, Settings.MountPoint.c_str()) != 0) {
    fuse_session_destroy(Session);
    Error = "cannot mount on " + Settings.MountPoint + " (is /dev/fuse usable, and fusermount3 installed?)";
    return false;
  }
  const bool Signals = fuse_set_signal_handlers(Session) == 0;
  Mounted();
  // Read-only, one thread serves every request: a reader waits for each
  // reply, and handing requests between worker threads cost more than
  // running two at once saved, even for several readers of compressed files.
  // A writable mount keeps its worker threads as before.
  if (Settings.Writable) {
    fuse_loop_config* Loop = fuse_loop_cfg_create();
    if (Loop != nullptr) {
      fuse_session_loop_mt(Session, Loop);
      fuse_loop_cfg_destroy(Loop);
    }
  } else {
    ServeOnOneThread(Session, MountFs);
  }
  MountFs.EndReadAhead();
  if (Signals) fuse_remove_signal_handlers(Session);
  fuse_session_unmount(Session);
  fuse_session_destroy(Session);
  return true;
}

}  // namespace sfs::cli
