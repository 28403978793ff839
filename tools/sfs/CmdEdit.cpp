// rm and mkdir.

#include <algorithm>
#include <set>
#include <vector>

#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"

namespace sfs::cli {

namespace {

bool FolderIsEmpty(TSingleFileSystem& System, const TArchivePath& Path) {
  std::vector<TEntryInfo> Entries;
  return System.ListFolder(LibraryPath(Path), Entries) && Entries.empty();
}

// rm's walk, for the real run and the dry one. A dry run tells what each
// deletion would do from the archive as it stands: an entry counts as gone
// once told, and a folder keeps what could not be removed from it.
class TRemover {
 public:
  TRemover(TSession& Session, TSingleFileSystem& System, const TRemoveOptions& Options)
      : FSession(Session), FSystem(System), FOptions(Options) {}

  void Run() {
    for (const std::string& Text : FOptions.Paths) {
      if (FSystem.UpdateFailed()) return;
      TArchivePath Path;
      if (!ParseArchivePath(Text, FSession.CodePage(), Path)) {
        FSession.EntryFailed(Text, "not found");
        continue;
      }
      const std::string Shown = DisplayPath(Path, FSession.CodePage());
      if (Path.empty()) {
        FSession.EntryFailed(Shown, "the root folder cannot be removed");
        continue;
      }
      TArchiveEntry Entry;
      if (!LookUp(FSystem, Path, Entry) || Gone(Path)) {
        FSession.EntryFailed(Shown, "not found");
        continue;
      }
      if (Entry.Info.IsDirectory && !IsEmpty(Path)) {
        if (!FOptions.Recursive) {
          FSession.EntryFailed(Shown, "folder is not empty; use -r to remove it with its contents");
          continue;
        }
        std::vector<TArchiveEntry> Inside;
        WalkTree(FSystem, Path, [&](const TArchiveEntry& E) {
          Inside.push_back(E);
          return true;
        });
        // Deepest first, so every folder is empty when its turn comes.
        std::stable_sort(Inside.begin(), Inside.end(),
                         [](const TArchiveEntry& A, const TArchiveEntry& B) { return A.Path.size() > B.Path.size(); });
        for (const TArchiveEntry& E : Inside)
          if (!FSystem.UpdateFailed()) RemoveOne(E);
      }
      RemoveOne(Entry);
    }
  }

 private:
  // Deletes one entry by path. A folder goes only when empty: the container
  // deletes a folder record without touching what it holds, which would leave
  // its contents unreachable and their pages in use for good.
  void RemoveOne(const TArchiveEntry& Entry) {
    const std::string Shown = DisplayPath(Entry.Path, FSession.CodePage());
    if (Gone(Entry.Path)) return;
    if (!Addressable(Entry.Path.back())) {
      Fail(Entry.Path, "its name cannot be addressed; not removed");
      return;
    }
    if (Entry.Info.IsDirectory && !IsEmpty(Entry.Path)) {
      Fail(Entry.Path, "folder is not empty; not removed");
      return;
    }
    if (FOptions.DryRun) {
      FGone.insert(Entry.Info.Index);
    } else if (!FSystem.DeleteFile(LibraryPath(Entry.Path))) {
      // A change that failed is reported once, by the commit.
      if (!FSystem.UpdateFailed()) FSession.EntryFailed(Shown, "cannot be removed");
      return;
    }
    if (FOptions.Verbose || FOptions.DryRun) FSession.Out(Shown + (Entry.Info.IsDirectory ? "/\n" : "\n"));
  }

  void Fail(const TArchivePath& Path, const std::string& Why) {
    FSession.EntryFailed(DisplayPath(Path, FSession.CodePage()), Why);
  }

  // In a dry run a folder is empty once all it holds is told as gone; what failed stays in it.
  bool IsEmpty(const TArchivePath& Path) {
    if (!FOptions.DryRun) return FolderIsEmpty(FSystem, Path);
    std::vector<TEntryInfo> Entries;
    if (!FSystem.ListFolder(LibraryPath(Path), Entries)) return false;
    for (const TEntryInfo& Info : Entries)
      if (FGone.count(Info.Index) == 0) return false;
    return true;
  }

  // Told as removed by this dry run, itself or a folder it is in (by record: the path may be typed in
  // another case); never in a real run.
  bool Gone(const TArchivePath& Path) {
    if (FGone.empty()) return false;
    for (size_t N = 1; N <= Path.size(); ++N) {
      TArchiveEntry Entry;
      if (LookUp(FSystem, TArchivePath(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(N)), Entry) &&
          FGone.count(Entry.Info.Index) != 0)
        return true;
    }
    return false;
  }

  TSession& FSession;
  TSingleFileSystem& FSystem;
  const TRemoveOptions& FOptions;
  std::set<int32_t> FGone;  // dry run: records told as removed
};

void MakeAll(TSession& Session, TSingleFileSystem& System, const TMkdirOptions& Options) {
  for (const std::string& Text : Options.Paths) {
    TArchivePath Path;
    if (const TNameRefusal Why = ParseNewArchivePath(Text, Session.CodePage(), Path); Why != TNameRefusal::None) {
      Session.EntryFailed(Text, Session.NameRefusal(Why));
      continue;
    }
    TArchivePath Failed;
    std::string Error;
    if (MakeFolders(System, Path, Failed, Error)) continue;
    if (System.UpdateFailed()) return;
    Session.EntryFailed(DisplayPath(Failed, Session.CodePage()), Session.TakeDiskFull() ? kDiskFullText : Error);
  }
}

}  // namespace

// Each is one change; once it has failed (a full disk) the rest is not tried.
int RunRemove(TSession& Session, const TRemoveOptions& Options) {
  if (Options.DryRun) {
    // Read-only: a dry run leaves the archive's bytes as they are.
    auto System = Session.OpenForDryRun();
    TRemover(Session, *System, Options).Run();
    return Session.ExitCode();
  }
  auto System = Session.OpenForUpdate();
  return Session.RunUpdate(*System, [&] { TRemover(Session, *System, Options).Run(); });
}

int RunMkdir(TSession& Session, const TMkdirOptions& Options) {
  auto System = Session.OpenForUpdate();
  return Session.RunUpdate(*System, [&] { MakeAll(Session, *System, Options); });
}

}  // namespace sfs::cli
