// rm and mkdir.

#include <algorithm>
#include <vector>

#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"

namespace sfs::cli {

namespace {

bool FolderIsEmpty(TSingleFileSystem& System, const TArchivePath& Path) {
  std::vector<TEntryInfo> Entries;
  return System.ListFolder(LibraryPath(Path), Entries) && Entries.empty();
}

// Deletes one entry by path. A folder goes only when empty: the container
// deletes a folder record without touching what it holds, which would leave
// its contents unreachable and their pages in use for good.
void RemoveOne(TSession& Session, TSingleFileSystem& System, const TArchiveEntry& Entry) {
  const std::string Shown = DisplayPath(Entry.Path, Session.CodePage());
  if (!Addressable(Entry.Path.back())) {
    Session.EntryFailed(Shown, "its name cannot be addressed; not removed");
    return;
  }
  if (Entry.Info.IsDirectory && !FolderIsEmpty(System, Entry.Path)) {
    Session.EntryFailed(Shown, "folder is not empty; not removed");
    return;
  }
  // A change that failed is reported once, by the commit.
  if (!System.DeleteFile(LibraryPath(Entry.Path)) && !System.UpdateFailed())
    Session.EntryFailed(Shown, "cannot be removed");
}

void RemoveAll(TSession& Session, TSingleFileSystem& System, const TRemoveOptions& Options) {
  for (const std::string& Text : Options.Paths) {
    if (System.UpdateFailed()) return;
    TArchivePath Path;
    if (!ParseArchivePath(Text, Session.CodePage(), Path)) {
      Session.EntryFailed(Text, "not found");
      continue;
    }
    const std::string Shown = DisplayPath(Path, Session.CodePage());
    if (Path.empty()) {
      Session.EntryFailed(Shown, "the root folder cannot be removed");
      continue;
    }
    TArchiveEntry Entry;
    if (!LookUp(System, Path, Entry)) {
      Session.EntryFailed(Shown, "not found");
      continue;
    }
    if (Entry.Info.IsDirectory && !FolderIsEmpty(System, Path)) {
      if (!Options.Recursive) {
        Session.EntryFailed(Shown, "folder is not empty; use -r to remove it with its contents");
        continue;
      }
      std::vector<TArchiveEntry> Inside;
      WalkTree(System, Path, [&](const TArchiveEntry& E) {
        Inside.push_back(E);
        return true;
      });
      // Deepest first, so every folder is empty when its turn comes.
      std::stable_sort(Inside.begin(), Inside.end(),
                       [](const TArchiveEntry& A, const TArchiveEntry& B) { return A.Path.size() > B.Path.size(); });
      for (const TArchiveEntry& E : Inside)
        if (!System.UpdateFailed()) RemoveOne(Session, System, E);
    }
    RemoveOne(Session, System, Entry);
  }
}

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
  auto System = Session.OpenForUpdate();
  return Session.RunUpdate(*System, [&] { RemoveAll(Session, *System, Options); });
}

int RunMkdir(TSession& Session, const TMkdirOptions& Options) {
  auto System = Session.OpenForUpdate();
  return Session.RunUpdate(*System, [&] { MakeAll(Session, *System, Options); });
}

}  // namespace sfs::cli
