// add: files and folder trees from disk, through the same one-file import
// (sfs/FileImport.h) that the container's own import takes.

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DiskFolder.h"
#include "platform/WorkerPool.h"
#include "sfs/CompressedLayout.h"
#include "sfs/EntryName.h"
#include "sfs/FileImport.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

namespace {

// Files up to this size are read and compressed ahead, several at once on
// the worker pool, in rounds of at most kRoundFiles files and kRoundBytes
// bytes (two rounds in memory at most); larger ones are streamed (their blocks are compressed on the pool).
constexpr int64_t kPrepareLimit = 8 << 20;
constexpr size_t kRoundFiles = 256;
constexpr int64_t kRoundBytes = 8 << 20;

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

// Bytes that a read fills at once need no zeros first: a vector that leaves
// its new elements as they come saves writing every imported byte twice.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TNoInitAllocator<U>;
  };
  TNoInitAllocator() = default;
  template <class U>
  TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* P) noexcept {
    ::new (static_cast<void*>(P)) U;
  }
  template <class U, class... TArgs>
  void construct(U* P, TArgs&&... Args) {
    ::new (static_cast<void*>(P)) U(std::forward<TArgs>(Args)...);
  }
};
using TRawBytes = std::vector<uint8_t, TNoInitAllocator<uint8_t>>;

// A file read and made ready off the writer's thread: the bytes its entry
// will hold, as the container's file stream would store them.
struct TPrepared {
  bool Ready = false;    // else the writer streams the file itself
  std::string Error;     // the disk file could not be read
  bool Signature = false;
  bool Plain = false;
  TRawBytes Raw;                 // the file's bytes, when stored as they are
  std::vector<uint8_t> Packed;   // else the compressed file's stored bytes
};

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
  // System is null only for a dry run on an archive --create would make.
  TAdder(TSession& Session, TSingleFileSystem* System, const TAddOptions& Options, std::optional<uint8_t> Method)
      : FSession(Session), FSystem(System), FOptions(Options), FMethod(Method),
        FArchiveFiles(ArchiveFiles(Session.Archive())) {}

  void Plan(const std::string& Source) {
    TDiskEntry Entry;
    if (!GetDiskEntry(Source, Entry)) {
      FSession.EntryFailed(Source, "no such file or folder");
      return;
    }
    if (Excluded(OwnName(Source), "")) return;
    TArchivePath Stored = StoredPathFor(Source);
    for (std::string& Name : Stored) {
      std::string Bytes;
      if (const TNameRefusal Why = CheckEntryName(Name, FSession.CodePage(), Bytes); Why != TNameRefusal::None) {
        FSession.EntryFailed(Source, FSession.NameRefusal(Why));
        return;
      }
      Name = std::move(Bytes);
    }
    if (Entry.IsDirectory()) {
      if (!Stored.empty()) FItems.push_back({Source, Stored, true, Entry.Attributes, Entry.ModifiedTime, 0});
      PlanFolder(Source, Stored, "");
    } else {
      PlanFile(Source, Stored, Entry);
    }
  }

  void Run() {
    int64_t Total = 0;
    for (const TAddItem& Item : FItems) Total += Item.Size;
    FSession.Progress().SetTotal(Total);
    TArchivePath Base;
    if (const TNameRefusal Why = ParseNewArchivePath(FOptions.To, FSession.CodePage(), Base);
        Why != TNameRefusal::None) {
      FSession.EntryFailed(FOptions.To, FSession.NameRefusal(Why));
      return;
    }
    if (!Base.empty() && !EnsureFolder(Base)) return;
    FDefaultMethod = FSystem->DefaultCompression();
    FPageData = FSystem->PageDataSize();
    // Rounds of files: while one is written, in order, the next is prepared.
    TRound Current = PlanRound(0);
    PrepareRound(Current);
    const bool Overlap = TWorkerPool::Shared().Threads() > 1;
    // Once the change has failed nothing more can be kept: the commit says why.
    while (Current.First < FItems.size() && !FSystem->UpdateFailed()) {
      TRound Next = PlanRound(Current.End);
      std::thread Ahead;
      std::exception_ptr AheadFailed;
      if (Overlap) {
        try {
          Ahead = std::thread([&] {
            try {
              PrepareRound(Next);
            } catch (...) {
              AheadFailed = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          // No thread to spare: the round is prepared after this one is written.
        }
      }
      const bool PreparedAhead = Ahead.joinable();
      try {
        WriteRound(Base, Current);
      } catch (...) {
        if (PreparedAhead) Ahead.join();
        throw;
      }
      if (PreparedAhead) Ahead.join();
      if (AheadFailed) std::rethrow_exception(AheadFailed);
      if (!PreparedAhead) PrepareRound(Next);
      Current = std::move(Next);
    }
    FSystem->ChangeDir("/");
  }

  // What Run would do, told and refused as Run tells and refuses it, with nothing written: the
  // refusals the archive as it stands decides (a file or folder in the way, an existing entry).
  void DryRun() {
    TArchivePath Base;
    if (const TNameRefusal Why = ParseNewArchivePath(FOptions.To, FSession.CodePage(), Base);
        Why != TNameRefusal::None) {
      FSession.EntryFailed(FOptions.To, FSession.NameRefusal(Why));
      return;
    }
    if (!Base.empty() && Blocked(Base)) return;
    for (const TAddItem& Item : FItems) {
      TArchivePath Target = Base;
      Target.insert(Target.end(), Item.Stored.begin(), Item.Stored.end());
      const std::string Shown = DisplayPath(Target, FSession.CodePage());
      if (Blocked(TArchivePath(Target.begin(), Target.end() - 1))) continue;
      TArchiveEntry Existing;
      const bool Found = FSystem != nullptr && LookUp(*FSystem, Target, Existing);
      if (Item.Folder) {
        if (Found && !Existing.Info.IsDirectory) {
          FSession.EntryFailed(Shown, kNotAFolderText);
          FBlocked.insert(Target);
          continue;
        }
      } else if (Found) {
        if (Existing.Info.IsDirectory) {
          FSession.EntryFailed(Shown, "exists in the archive as a folder");
          continue;
        }
        if (FOptions.SkipExisting) continue;
        if (!FOptions.Overwrite) {
          FSession.EntryFailed(Shown, "exists in the archive; use --overwrite or --skip-existing");
          continue;
        }
      }
      Tell(Target, Item.Folder);
    }
  }

 private:
  static constexpr const char* kNotAFolderText = "exists in the archive and is not a folder";

  // For the dry run: true, with the line Run's EnsureFolder would give, when a file stands where Path
  // or one of its folders would be.
  bool Blocked(const TArchivePath& Path) {
    for (size_t N = 1; N <= Path.size(); ++N) {
      const TArchivePath Prefix(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(N));
      TArchiveEntry Entry;
      const bool File = FBlocked.count(Prefix) != 0 ||
                        (FSystem != nullptr && LookUp(*FSystem, Prefix, Entry) && !Entry.Info.IsDirectory);
      if (!File) continue;
      FSession.EntryFailed(DisplayPath(Prefix, FSession.CodePage()), kNotAFolderText);
      FBlocked.insert(Prefix);
      return true;
    }
    return false;
  }

  struct TRound {
    size_t First = 0, End = 0;
    std::vector<size_t> Small;  // the files prepared ahead
    std::vector<TPrepared> Prepared;
  };

  TRound PlanRound(size_t First) const {
    TRound R;
    R.First = R.End = First;
    int64_t Bytes = 0;
    while (R.End < FItems.size() && R.Small.size() < kRoundFiles && Bytes < kRoundBytes) {
      const TAddItem& Item = FItems[R.End++];
      if (Item.Folder || Item.Size > kPrepareLimit) continue;
      R.Small.push_back(R.End - 1);
      Bytes += Item.Size;
    }
    return R;
  }

  // May run beside WriteRound: it reads FItems and the settings, nothing else.
  void PrepareRound(TRound& R) const {
    R.Prepared.assign(R.Small.size(), TPrepared{});
    TWorkerPool::Shared().ParallelFor(static_cast<int32_t>(R.Small.size()), [&](int32_t J) {
      Prepare(FItems[R.Small[static_cast<size_t>(J)]], R.Prepared[static_cast<size_t>(J)]);
    });
  }

  void WriteRound(const TArchivePath& Base, TRound& R) {
    for (size_t I = R.First, J = 0; I < R.End && !FSystem->UpdateFailed(); ++I) {
      const TAddItem& Item = FItems[I];
      TArchivePath Target = Base;
      Target.insert(Target.end(), Item.Stored.begin(), Item.Stored.end());
      if (Item.Folder) {
        if (EnsureFolder(Target)) {
          FSystem->FileSetAttr(LibraryPath(Target), Item.Attributes | kAttrDirectory);
          Tell(Target, true);
        }
        continue;
      }
      TPrepared None;
      TPrepared& Ready = J < R.Small.size() && R.Small[J] == I ? R.Prepared[J++] : None;
      AddFile(Item, Target, Ready);
      Ready.Raw = {};
      Ready.Packed = {};
      FDone += Item.Size;
    }
  }

  void PlanFile(const std::string& Disk, const TArchivePath& Stored, const TDiskEntry& Entry) {
    if (!Entry.Regular) {
      FSession.EntryFailed(Disk, "not a regular file; skipped");
      return;
    }
    if (FArchiveFiles.count({static_cast<dev_t>(Entry.Device), static_cast<ino_t>(Entry.Inode)}) != 0) {
      FSession.EntryFailed(Disk, "is the archive itself; skipped");
      return;
    }
    if (Stored.empty()) {
      FSession.EntryFailed(Disk, "cannot tell a name to store it under");
      return;
    }
    FItems.push_back({Disk, Stored, false, Entry.Attributes, Entry.ModifiedTime, Entry.Size});
  }

  // Relative: Folder's path below the source it was reached from ("" for the source).
  void PlanFolder(const std::string& Folder, const TArchivePath& Stored, const std::string& Relative) {
    std::vector<TDiskEntry> Entries;
    if (!ListDiskFolder(Folder, Entries)) {
      FSession.EntryFailed(Folder, "cannot read the folder");
      return;
    }
    const std::string Prefix = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
    for (const TDiskEntry& Entry : Entries) {
      const std::string Disk = Prefix + Entry.Name;
      const std::string Below = Relative.empty() ? Entry.Name : Relative + "/" + Entry.Name;
      // Before the name's own checks: what is left out is not reported either.
      if (Excluded(Entry.Name, Below)) continue;
      std::string Bytes;
      if (const TNameRefusal Why = CheckEntryName(Entry.Name, FSession.CodePage(), Bytes); Why != TNameRefusal::None) {
        FSession.EntryFailed(Disk, FSession.NameRefusal(Why));
        continue;
      }
      TArchivePath Child = Stored;
      Child.push_back(std::move(Bytes));
      if (Entry.IsDirectory()) {
        FItems.push_back({Disk, Child, true, Entry.Attributes, Entry.ModifiedTime, 0});
        PlanFolder(Disk, Child, Below);
      } else {
        PlanFile(Disk, Child, Entry);
      }
    }
  }

  bool EnsureFolder(const TArchivePath& Path) {
    // Nothing this command does removes a folder, so one made or found stays.
    if (FKnownFolders.count(Path) != 0) return true;
    TArchivePath Failed;
    std::string Error;
    if (MakeFolders(*FSystem, Path, Failed, Error)) {
      FKnownFolders.insert(Path);
      return true;
    }
    // A change that failed is reported once, by the commit.
    if (!FSystem->UpdateFailed())
      FSession.EntryFailed(DisplayPath(Failed, FSession.CodePage()), FSession.TakeDiskFull() ? kDiskFullText : Error);
    return false;
  }

  // The method a file is stored with, the warning aside: the fallback for a
  // file that must not be stored plain, else the one asked for (0: the default).
  uint8_t MethodFor(bool Signature) const { return ImportMethod(FMethod.value_or(0), FDefaultMethod, Signature); }
  // Without --method, a default that compresses, and no signature, a file
  // that compressing leaves on as many pages is stored as it is.
  bool MayStorePlain(bool Signature) const { return !FMethod && FDefaultMethod != kMethodNone && !Signature; }
  int64_t PagesOf(int64_t Bytes) const { return FPageData > 0 ? (Bytes + FPageData - 1) / FPageData : 0; }

  // Runs on the worker pool: touches the disk and the codecs, never the archive.
  void Prepare(const TAddItem& Item, TPrepared& Out) const {
    try {
      TFileStream Disk(Item.Disk, fmOpenRead | fmShareDenyWrite);
      const int64_t Size = Disk.GetSize();
      if (Size > kPrepareLimit) return;  // grew since it was planned: streamed instead
      TRawBytes Bytes(static_cast<size_t>(Size));
      if (Size > 0) Disk.ReadBuffer(Bytes.data(), static_cast<int32_t>(Size));
      Out.Signature = HasAacsSignature(Bytes.data(), Size);
      Out.Plain = MayStorePlain(Out.Signature) && Size <= FPageData;
      const uint8_t Method = MethodFor(Out.Signature);
      if (!Out.Plain && (Method != 0 || FDefaultMethod != kMethodNone)) {
        Out.Packed = StoredImage(Bytes.data(), Bytes.size(), Method, FDefaultMethod);
        Out.Plain = MayStorePlain(Out.Signature) && PagesOf(static_cast<int64_t>(Out.Packed.size())) >= PagesOf(Size);
        if (Out.Plain) Out.Packed = {};
      }
      if (Out.Packed.empty()) Out.Raw = std::move(Bytes);
      Out.Ready = true;
    } catch (const std::exception& E) {
      Out.Error = E.what();
      Out.Ready = true;
    }
  }

  void AddFile(const TAddItem& Item, const TArchivePath& Target, const TPrepared& Ready) {
    const std::string Shown = DisplayPath(Target, FSession.CodePage());
    const std::string Lib = LibraryPath(Target);
    TArchivePath Parent(Target.begin(), Target.end() - 1);
    if (!EnsureFolder(Parent)) return;
    TArchiveEntry Existing;
    if (LookUp(*FSystem, Target, Existing)) {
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
    if (!Ready.Error.empty()) {
      FSession.EntryFailed(Shown, Ready.Error);
      return;
    }
    std::optional<TFileStream> Disk;
    if (!Ready.Ready) {
      try {
        Disk.emplace(Item.Disk, fmOpenRead | fmShareDenyWrite);
      } catch (const std::exception& E) {
        FSession.EntryFailed(Shown, E.what());
        return;
      }
    }
    const bool Signature = Ready.Ready ? Ready.Signature : StartsLikeCompressedFile(*Disk, Item.Size);
    const uint8_t Method = MethodFor(Signature);
    if (Method == kImportFallbackMethod && FMethod.value_or(FDefaultMethod) == kMethodNone)
      FSession.Warn(Shown, "stored with " + MethodName(kImportFallbackMethod) +
                               ": uncompressed, its first bytes would read back as a compressed file");
    try {
      if (Ready.Ready) {
        if (Ready.Packed.empty())
          ImportStoredBytes(*FSystem, Lib, Ready.Raw.data(), Ready.Raw.size());
        else
          ImportStoredBytes(*FSystem, Lib, Ready.Packed.data(), Ready.Packed.size());
      } else {
        bool Plain = MayStorePlain(Signature) && Item.Size <= FPageData;
        if (!Plain) {
          std::string NoPassword;
          const int64_t Stored = ImportStream(*FSystem, Lib, *Disk, Method, NoPassword, [&](TStream*, double Percent) {
            FSession.Progress().Update(
                FDone + static_cast<int64_t>(static_cast<double>(Item.Size) * Percent / 100.0), Shown);
          });
          Plain = MayStorePlain(Signature) && PagesOf(Stored) >= PagesOf(Item.Size);
        }
        if (Plain) ImportPlain(*FSystem, Lib, *Disk);
      }
    } catch (const std::exception& E) {
      // A change that failed is reported once, by the commit, in the tool's words.
      if (FSystem->UpdateFailed()) return;
      std::string Why = ShownError(E.what(), Target, FSession.CodePage());
      if (FSession.TakeDiskFull()) Why += " (" + std::string(kDiskFullText) + ")";
      FSession.EntryFailed(Shown, Why);
      // A half-written entry would pass for the file.
      FSystem->DeleteFile(Lib);
      return;
    }
    FSession.Progress().Update(FDone + Item.Size, Shown);
    SetImportedFileInfo(*FSystem, Lib, true, Item.Attributes, Item.ModifiedMicros);
    Tell(Target, false);
  }

  // Lines as ls shows the entries, for -v and -n.
  void Tell(const TArchivePath& Target, bool Folder) {
    if (FOptions.Verbose || FOptions.DryRun)
      FSession.Out(DisplayPath(Target, FSession.CodePage()) + (Folder ? "/\n" : "\n"));
  }

  // The last name of a source as typed; "." and ".." name no entry of their own and are never left out.
  static std::string OwnName(std::string Source) {
    while (Source.size() > 1 && Source.back() == '/') Source.pop_back();
    const size_t Slash = Source.find_last_of('/');
    std::string Name = Slash == std::string::npos ? Source : Source.substr(Slash + 1);
    return Name == "." || Name == ".." ? "" : Name;
  }

  // Without FNM_PATHNAME, as tar's --exclude: "*" crosses "/" in a path.
  bool Excluded(const std::string& Name, const std::string& Relative) const {
    for (const std::string& Pattern : FOptions.Excludes) {
      if (!Name.empty() && ::fnmatch(Pattern.c_str(), Name.c_str(), 0) == 0) return true;
      if (!Relative.empty() && ::fnmatch(Pattern.c_str(), Relative.c_str(), 0) == 0) return true;
    }
    return false;
  }

  TSession& FSession;
  TSingleFileSystem* FSystem;
  const TAddOptions& FOptions;
  std::optional<uint8_t> FMethod;
  std::set<TFileId> FArchiveFiles;
  std::vector<TAddItem> FItems;
  std::set<TArchivePath> FKnownFolders;
  std::set<TArchivePath> FBlocked;  // dry run: files that stand where folders would be made
  uint8_t FDefaultMethod = 0;
  int64_t FPageData = 0;
  int64_t FDone = 0;
};

}  // namespace

int RunAdd(TSession& Session, const TAddOptions& Options) {
  std::optional<uint8_t> Method;
  if (!Options.Method.empty()) {
    Method = ParseMethod(Options.Method);
    if (!Method) throw EUsage("unknown method \"" + Options.Method + "\"; use one of " + MethodChoices() + " or 0-9");
  }
  std::error_code Ec;
  const bool Missing = !std::filesystem::exists(std::filesystem::symlink_status(Session.Archive(), Ec));
  if (Missing && !Options.Create)
    RaiseText("File '" + Session.Archive() + "' not found; use --create to make it");
  if (Options.DryRun) {
    // Read-only: a dry run leaves the archive's bytes as they are, and makes none.
    std::unique_ptr<TSingleFileSystem> System;
    if (!Missing) System = Session.OpenForDryRun();
    const std::filesystem::path Folder = std::filesystem::path(Session.Archive()).parent_path();
    if (Missing && !Folder.empty() && !std::filesystem::is_directory(Folder, Ec))
      RaiseText("the folder \"" + Folder.string() + "\" does not exist");
    TAdder Adder(Session, System.get(), Options, Method);
    for (const std::string& Source : Options.Sources) Adder.Plan(Source);
    Adder.DryRun();
    return Session.ExitCode();
  }
  if (Missing) {
    const int Made = RunCreate(Session, TCreateOptions{});
    if (Made != kExitDone) return Made;
  }
  auto System = Session.OpenForUpdate();
  return Session.RunUpdate(*System, [&] {
    TAdder Adder(Session, System.get(), Options, Method);
    for (const std::string& Source : Options.Sources) Adder.Plan(Source);
    std::optional<TDefaultMethodGuard> Guard;
    if (Method && *Method == kMethodNone) Guard.emplace(*System, kMethodNone);
    Adder.Run();
  });
}

}  // namespace sfs::cli
