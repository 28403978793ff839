// add: files and folder trees from disk, through the same stream path the
// container's own import takes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/DiskFolder.h"
#include "platform/FileTime.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/FileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

namespace {

// The longest name a directory record holds; longer ones would be cut.
constexpr size_t kMaxEntryNameLength = 259;
// Stored uncompressed, a file starting with these bytes would read back as a
// compressed file; such files are stored with this method instead.
constexpr uint8_t kFallbackMethod = 1;

struct TAddItem {
  std::string Disk;     // path on disk
  TArchivePath Stored;  // path below the target folder
  bool Folder = false;
  int32_t Attributes = 0;
  int64_t ModifiedMicros = 0;
  int64_t Size = 0;
};

using TFileId = std::pair<dev_t, ino_t>;

std::optional<TFileId> IdOf(const std::string& Path) {
  struct stat St{};
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  return TFileId{St.st_dev, St.st_ino};
}

// The archive and its further part files (archive path + a number), which
// must never be read into the archive while it grows.
std::set<TFileId> ArchiveFiles(const std::string& Archive) {
  std::set<TFileId> Ids;
  if (auto Id = IdOf(Archive)) Ids.insert(*Id);
  for (int N = 1;; ++N) {
    auto Id = IdOf(Archive + std::to_string(N));
    if (!Id) break;
    Ids.insert(*Id);
  }
  return Ids;
}

// Where a source goes: a relative path as given; an absolute one, or one
// that climbs with "..", under its last name only.
TArchivePath StoredPathFor(const std::string& Source) {
  std::vector<std::string> Names;
  bool Climbs = false;
  size_t Start = 0;
  while (Start <= Source.size()) {
    size_t End = Source.find('/', Start);
    if (End == std::string::npos) End = Source.size();
    const std::string Name = Source.substr(Start, End - Start);
    if (Name == "..") Climbs = true;
    if (!Name.empty() && Name != ".") Names.push_back(Name);
    Start = End + 1;
  }
  const bool Absolute = !Source.empty() && Source[0] == '/';
  if (!Absolute && !Climbs) return Names;
  // The last real name: for "../.." that is the name of the folder reached.
  char Resolved[PATH_MAX];
  if (::realpath(Source.c_str(), Resolved) == nullptr) return Names.empty() ? Names : TArchivePath{Names.back()};
  const std::string Full = Resolved;
  const size_t Slash = Full.find_last_of('/');
  const std::string Last = Slash == std::string::npos ? Full : Full.substr(Slash + 1);
  if (Last.empty()) return {};
  return {Last};
}

// Why a disk name cannot be stored as one entry name; empty when it can.
std::string UnstorableReason(const std::string& Name) {
  if (Name.find('\\') != std::string::npos) return "its name contains \"\\\", which the archive takes as a separator";
  if (Name.size() > kMaxEntryNameLength)
    return "its name is longer than " + std::to_string(kMaxEntryNameLength) + " bytes";
  return {};
}

bool StartsLikeCompressedFile(const std::string& Disk, int64_t Size) {
  if (Size < kAacsHeaderSize) return false;
  const int Fd = ::open(Disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Head[sizeof kAacsSignature];
  const bool Same = ::read(Fd, Head, sizeof Head) == static_cast<ssize_t>(sizeof Head) &&
                    std::memcmp(Head, kAacsSignature, sizeof Head) == 0;
  ::close(Fd);
  return Same;
}

// DOS date (high half) and time (low half) in local time, as FileSetDate
// takes them; empty outside the DOS range.
std::optional<int32_t> DosDateTimeOf(int64_t UnixMicros) {
  int64_t Local = 0;
  uint16_t Date = 0, Time = 0;
  if (!FileTimeToLocalFileTime(UnixMicrosToFileTime(UnixMicros), Local)) return std::nullopt;
  if (!FileTimeToDosDateTime(Local, Date, Time)) return std::nullopt;
  return static_cast<int32_t>((static_cast<uint32_t>(Date) << 16) | Time);
}

// While a file is to be stored without compression in an archive whose
// default compresses, the default is set to none (a method of 0 always means
// the default) and put back afterwards.
class TDefaultMethodGuard {
 public:
  TDefaultMethodGuard(TSingleFileSystem& System, uint8_t Wanted) : FSystem(System), FOld(System.DefaultCompression()) {
    if (FOld != Wanted) {
      FSystem.SetDefaultCompression(Wanted);
      FActive = true;
    }
  }
  ~TDefaultMethodGuard() {
    if (!FActive) return;
    try {
      FSystem.SetDefaultCompression(FOld);
    } catch (...) {
      // The archive stays usable; only its default method would differ.
    }
  }
  TDefaultMethodGuard(const TDefaultMethodGuard&) = delete;
  TDefaultMethodGuard& operator=(const TDefaultMethodGuard&) = delete;

 private:
  TSingleFileSystem& FSystem;
  uint8_t FOld;
  bool FActive = false;
};

class TAdder {
 public:
  TAdder(TSession& Session, TSingleFileSystem& System, const TAddOptions& Options, std::optional<uint8_t> Method)
      : FSession(Session), FSystem(System), FOptions(Options), FMethod(Method),
        FArchiveFiles(ArchiveFiles(Session.Archive())) {}

  void Plan(const std::string& Source) {
    TDiskEntry Entry;
    if (!GetDiskEntry(Source, Entry)) {
      FSession.EntryFailed(Source, "no such file or folder");
      return;
    }
    TArchivePath Stored = StoredPathFor(Source);
    for (const std::string& Name : Stored) {
      if (std::string Why = UnstorableReason(Name); !Why.empty()) {
        FSession.EntryFailed(Source, "cannot be stored: " + Why);
        return;
      }
    }
    if (Entry.IsDirectory()) {
      if (!Stored.empty()) FItems.push_back({Source, Stored, true, Entry.Attributes, Entry.ModifiedTime, 0});
      PlanFolder(Source, Stored);
    } else {
      PlanFile(Source, Stored, Entry);
    }
  }

  void Run() {
    int64_t Total = 0;
    for (const TAddItem& Item : FItems) Total += Item.Size;
    FSession.Progress().SetTotal(Total);
    const TArchivePath Base = SplitArchivePath(FOptions.To);
    if (!Base.empty() && !EnsureFolder(Base)) return;
    for (const TAddItem& Item : FItems) {
      TArchivePath Target = Base;
      Target.insert(Target.end(), Item.Stored.begin(), Item.Stored.end());
      if (Item.Folder) {
        if (EnsureFolder(Target)) FSystem.FileSetAttr(LibraryPath(Target), Item.Attributes | kAttrDirectory);
      } else {
        AddFile(Item, Target);
        FDone += Item.Size;
      }
    }
    FSystem.ChangeDir("/");
  }

 private:
  void PlanFile(const std::string& Disk, const TArchivePath& Stored, const TDiskEntry& Entry) {
    struct stat St{};
    if (::stat(Disk.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) {
      FSession.EntryFailed(Disk, "not a regular file; skipped");
      return;
    }
    if (FArchiveFiles.count({St.st_dev, St.st_ino}) != 0) {
      FSession.EntryFailed(Disk, "is the archive itself; skipped");
      return;
    }
    if (Stored.empty()) {
      FSession.EntryFailed(Disk, "cannot tell a name to store it under");
      return;
    }
    FItems.push_back({Disk, Stored, false, Entry.Attributes, Entry.ModifiedTime, Entry.Size});
  }

  void PlanFolder(const std::string& Folder, const TArchivePath& Stored) {
    std::vector<TDiskEntry> Entries;
    if (!ListDiskFolder(Folder, Entries)) {
      FSession.EntryFailed(Folder, "cannot read the folder");
      return;
    }
    const std::string Prefix = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
    for (const TDiskEntry& Entry : Entries) {
      const std::string Disk = Prefix + Entry.Name;
      if (std::string Why = UnstorableReason(Entry.Name); !Why.empty()) {
        FSession.EntryFailed(Disk, "cannot be stored: " + Why);
        continue;
      }
      TArchivePath Child = Stored;
      Child.push_back(Entry.Name);
      if (Entry.IsDirectory()) {
        FItems.push_back({Disk, Child, true, Entry.Attributes, Entry.ModifiedTime, 0});
        PlanFolder(Disk, Child);
      } else {
        PlanFile(Disk, Child, Entry);
      }
    }
  }

  bool EnsureFolder(const TArchivePath& Path) {
    TArchivePath Failed;
    std::string Error;
    if (MakeFolders(FSystem, Path, Failed, Error)) return true;
    FSession.EntryFailed(DisplayPath(Failed), FSession.TakeDiskFull() ? kDiskFullText : Error);
    return false;
  }

  void AddFile(const TAddItem& Item, const TArchivePath& Target) {
    const std::string Shown = DisplayPath(Target);
    const std::string Lib = LibraryPath(Target);
    TArchivePath Parent(Target.begin(), Target.end() - 1);
    if (!EnsureFolder(Parent)) return;
    TArchiveEntry Existing;
    if (LookUp(FSystem, Target, Existing)) {
      if (Existing.Info.IsDirectory) {
        FSession.EntryFailed(Shown, "exists in the archive as a folder");
        return;
      }
      if (FOptions.SkipExisting) return;
      if (!FOptions.Overwrite) {
        FSession.EntryFailed(Shown, "exists in the archive; use --overwrite or --skip-existing");
        return;
      }
    }
    uint8_t Method = FMethod.value_or(0);
    const uint8_t Effective = FMethod.value_or(FSystem.DefaultCompression());
    if (Effective == kMethodNone && StartsLikeCompressedFile(Item.Disk, Item.Size)) {
      Method = kFallbackMethod;
      FSession.Warn(Shown, "stored with " + MethodName(kFallbackMethod) +
                               ": uncompressed, its first bytes would read back as a compressed file");
    }
    try {
      TSFSFileStream Stream(&FSystem, Lib, kModeCreate, "", "", "", Method);
      Stream.OnProgress = [&](TStream*, double Percent) {
        FSession.Progress().Update(FDone + static_cast<int64_t>(static_cast<double>(Item.Size) * Percent / 100.0),
                                   Shown);
      };
      Stream.LoadFromFile(Item.Disk);
    } catch (const std::exception& E) {
      std::string Why = E.what();
      if (FSession.TakeDiskFull()) Why += " (" + std::string(kDiskFullText) + ")";
      FSession.EntryFailed(Shown, Why);
      // A half-written entry would pass for the file.
      FSystem.DeleteFile(Lib);
      return;
    }
    FSystem.FileSetAttr(Lib, Item.Attributes);
    if (const auto Dos = DosDateTimeOf(Item.ModifiedMicros)) {
      const int32_t Handle = FSystem.FileOpen(Lib, kModeReadWrite, "", "", "");
      if (Handle >= 0) {
        FSystem.FileSetDate(Handle, *Dos);
        FSystem.FileClose(Handle);
      }
    }
  }

  TSession& FSession;
  TSingleFileSystem& FSystem;
  const TAddOptions& FOptions;
  std::optional<uint8_t> FMethod;
  std::set<TFileId> FArchiveFiles;
  std::vector<TAddItem> FItems;
  int64_t FDone = 0;
};

}  // namespace

int RunAdd(TSession& Session, const TAddOptions& Options) {
  std::optional<uint8_t> Method;
  if (!Options.Method.empty()) {
    Method = ParseMethod(Options.Method);
    if (!Method) throw EUsage("unknown method \"" + Options.Method + "\"; use one of " + MethodChoices() + " or 0-9");
  }
  auto System = Session.OpenForUpdate();
  {
    TAdder Adder(Session, *System, Options, Method);
    for (const std::string& Source : Options.Sources) Adder.Plan(Source);
    std::optional<TDefaultMethodGuard> Guard;
    if (Method && *Method == kMethodNone) Guard.emplace(*System, kMethodNone);
    Adder.Run();
  }
  return Session.FinishUpdate(*System);
}

}  // namespace sfs::cli
