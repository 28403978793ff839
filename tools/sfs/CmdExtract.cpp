// extract: entries to disk below one target folder, never outside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/DiskFolder.h"
#include "sfs/FileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/ExtractTree.h"
#include "tools/sfs/Io.h"

namespace sfs::cli {

namespace {

constexpr int32_t kCopyChunk = 1 << 20;

class TExtractor {
 public:
  TExtractor(TSession& Session, TSingleFileSystem& System, const TExtractOptions& Options)
      : FSession(Session), FSystem(System), FOptions(Options), FRoot(Options.Target.empty() ? "." : Options.Target) {
    // A dry run makes no target folder either, but refuses one that cannot be.
    if (!Options.DryRun) {
      FTree.emplace(FRoot);
      return;
    }
    struct stat St{};
    if (::stat(FRoot.c_str(), &St) == 0 && !S_ISDIR(St.st_mode))
      RaiseText("cannot open target folder \"" + FRoot + "\": " + std::strerror(ENOTDIR));
  }

  // Adds Typed (a file, or a folder with everything in it) to the work list.
  void Select(const std::string& Typed) {
    TArchivePath Path;
    TArchiveEntry Entry;
    const bool Parsed = ParseArchivePath(Typed, FSession.CodePage(), Path);
    if (!Parsed || !LookUp(FSystem, Path, Entry)) {
      FSession.EntryFailed(Parsed ? DisplayPath(Path, FSession.CodePage()) : Typed, "not found");
      return;
    }
    if (!Path.empty()) Push(Entry);
    if (Entry.Info.IsDirectory && (Path.empty() || Addressable(Path.back())))
      WalkTree(FSystem, Path, [this](const TArchiveEntry& E) {
        Push(E);
        return true;
      });
  }

  void Run() {
    int64_t Total = 0;
    for (const TArchiveEntry& E : FEntries)
      if (!E.Info.IsDirectory) Total += E.Info.Size;
    FSession.Progress().SetTotal(Total);
    for (const TArchiveEntry& E : FEntries) {
      if (Refused(E.Path)) continue;
      if (FOptions.DryRun) {
        if (E.Info.IsDirectory || !(FOptions.KeepExisting && ExistsOnDisk(E.Path))) Tell(E);
        continue;
      }
      if (E.Info.IsDirectory)
        ExtractFolder(E);
      else
        ExtractFile(E);
    }
    // Folder times last, deepest first: writing into a folder changes its time.
    if (FOptions.DryRun) return;
    std::sort(FFolders.begin(), FFolders.end(),
              [](const TArchiveEntry& A, const TArchiveEntry& B) { return A.Path.size() > B.Path.size(); });
    for (const TArchiveEntry& E : FFolders) {
      std::string Error;
      if (const TFd* Folder = FTree->Folder(DiskPath(E.Path), Error))
        TExtractTree::SetFileTime(*Folder, E.Info.LastWriteTime);
    }
  }

 private:
  void Push(const TArchiveEntry& Entry) {
    // By record: a damaged archive may hold two entries of the same name.
    if (FSeen.insert(Entry.Info.Index).second) FEntries.push_back(Entry);
  }

  // True when a name on the path cannot be written to disk. Only the entry
  // whose own name is bad is reported; what lies below it goes with it.
  bool Refused(const TArchivePath& Path) {
    for (size_t I = 0; I < Path.size(); ++I) {
      const std::string Why = StoredNameReason(Path[I], FSession.CodePage());
      if (Why.empty()) continue;
      if (I + 1 == Path.size()) FSession.EntryFailed(DisplayPath(Path, FSession.CodePage()), "refused: " + Why);
      return true;
    }
    return false;
  }

  // The names on disk: the stored ones in UTF-8 (Refused has seen that they convert).
  std::vector<std::string> DiskPath(const TArchivePath& Path) const {
    std::vector<std::string> Names(Path.size());
    for (size_t I = 0; I < Path.size(); ++I) FSession.CodePage().ToUtf8(Path[I], Names[I]);
    return Names;
  }

  void ExtractFolder(const TArchiveEntry& E) {
    std::string Error;
    if (FTree->Folder(DiskPath(E.Path), Error) == nullptr) {
      FSession.EntryFailed(DisplayPath(E.Path, FSession.CodePage()), Error);
      return;
    }
    FFolders.push_back(E);
    Tell(E);
  }

  // Lines as ls shows the entries, for -v and -n.
  void Tell(const TArchiveEntry& E) {
    if (FOptions.Verbose || FOptions.DryRun)
      FSession.Out(DisplayPath(E.Path, FSession.CodePage()) + (E.Info.IsDirectory ? "/\n" : "\n"));
  }

  // For the dry run, which opens no folder: anything at the entry's place below the target, a link too.
  bool ExistsOnDisk(const TArchivePath& Path) const {
    std::string Disk = FRoot;
    for (const std::string& Name : DiskPath(Path)) Disk += "/" + Name;
    struct stat St{};
    return ::lstat(Disk.c_str(), &St) == 0;
  }

  void ExtractFile(const TArchiveEntry& E) {
    const std::string Shown = DisplayPath(E.Path, FSession.CodePage());
    std::vector<std::string> Disk = DiskPath(E.Path);
    const std::string Name = Disk.back();
    Disk.pop_back();
    std::string Error;
    const TFd* FolderFd = FTree->Folder(Disk, Error);
    if (FolderFd == nullptr) {
      FSession.EntryFailed(Shown, Error);
      return;
    }
    const TFd& Folder = *FolderFd;
    struct stat Existing{};
    if (FOptions.KeepExisting && ::fstatat(Folder.Get(), Name.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) == 0) {
      FDone += E.Info.Size;
      return;
    }
    const int64_t Stored = E.Info.Size;
    const int64_t Before = FDone;
    TFd File;
    try {
      TSFSFileStream Stream(&FSystem, LibraryPath(E.Path), kModeReadOnly, FSession.Password(), "", "", 0);
      File = TExtractTree::CreateFile(Folder, Name, Error);
      if (!File.Valid()) {
        FSession.EntryFailed(Shown, Error);
        return;
      }
      const int64_t Size = Stream.GetSize();
      int64_t Written = 0;
      while (Written < Size) {
        const int32_t N = Stream.Read(FBuffer.data(), kCopyChunk);
        if (N <= 0) break;
        if (!WriteAll(File.Get(), FBuffer.data(), static_cast<size_t>(N))) {
          Fail(Folder, Name, Shown, "cannot write the file to disk");
          return;
        }
        Written += N;
        // Progress counts stored bytes, the only size known for every entry up front.
        if (Size > 0) FDone = Before + Stored * Written / Size;
        FSession.Progress().Update(FDone, Shown);
      }
      if (Written != Size) {
        Fail(Folder, Name, Shown, "the archive gave " + std::to_string(Written) + " of " + std::to_string(Size) + " bytes");
        return;
      }
    } catch (const std::exception& Ex) {
      if (File.Valid()) {
        File.Reset();
        TExtractTree::RemoveFile(Folder, Name);
      }
      FSession.EntryFailed(Shown, ShownError(Ex.what(), E.Path, FSession.CodePage()));
      FDone = Before + Stored;
      return;
    }
    FDone = Before + Stored;
    TExtractTree::SetFileTime(File, E.Info.LastWriteTime);
    if (E.Info.Attributes & kAttrReadOnly) {
      struct stat St{};
      if (::fstat(File.Get(), &St) == 0) ::fchmod(File.Get(), St.st_mode & ~static_cast<mode_t>(0222));
    }
    Tell(E);
  }

  void Fail(const TFd& Folder, const std::string& Name, const std::string& Shown, const std::string& Why) {
    TExtractTree::RemoveFile(Folder, Name);
    FSession.EntryFailed(Shown, Why);
  }

  TSession& FSession;
  TSingleFileSystem& FSystem;
  const TExtractOptions& FOptions;
  std::string FRoot;
  std::optional<TExtractTree> FTree;
  std::vector<TArchiveEntry> FEntries;
  std::unordered_set<int32_t> FSeen;
  std::vector<TArchiveEntry> FFolders;
  std::vector<uint8_t> FBuffer = std::vector<uint8_t>(kCopyChunk);
  int64_t FDone = 0;
};

}  // namespace

int RunExtract(TSession& Session, const TExtractOptions& Options) {
  auto System = Session.Open(kModeReadOnly);
  TExtractor Extractor(Session, *System, Options);
  if (Options.Paths.empty()) {
    Extractor.Select("");
  } else {
    for (const std::string& Path : Options.Paths) Extractor.Select(Path);
  }
  Extractor.Run();
  return Session.ExitCode();
}

}  // namespace sfs::cli
