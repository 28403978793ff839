/*
 * Turns typed paths into lists of stored names, joins those lists into the text the container
 * resolves or the user reads, and looks up, makes and walks folders with them. SplitArchivePath
 * does the parsing for both converting parsers, so "." and ".." are gone before a name meets the
 * code page. LibraryPath is the way back to the container: LookUp, MakeFolders and WalkTree all
 * build their container paths with it. No state is kept here except the container's current
 * folder, which MakeFolders moves and sets back to the root.
 */
#include "tools/sfs/ArchivePath.h"

#include <algorithm>
#include <cstdio>

#include "platform/DiskFolder.h"

namespace sfs::cli {

TArchivePath SplitArchivePath(std::string_view Path) {
  TArchivePath Names;
  size_t Start = 0;
  // The end position counts as a start too, so an empty path or a trailing separator gives one
  // empty name, which is dropped. "a/./b/../c" pushes a and b, pops b, then pushes c: {a, c}.
  while (Start <= Path.size()) {
    size_t End = Path.find_first_of("/\\", Start);
    if (End == std::string_view::npos) End = Path.size();
    const std::string_view Name = Path.substr(Start, End - Start);
    if (Name == "..") {
      if (!Names.empty()) Names.pop_back();
    } else if (!Name.empty() && Name != ".") {
      Names.emplace_back(Name);
    }
    Start = End + 1;
  }
  return Names;
}

// Names are converted in place, so after false Path holds converted names up to the failing one
// and typed UTF-8 from there on.
bool ParseArchivePath(std::string_view Typed, const TCodePage& CodePage, TArchivePath& Path) {
  Path = SplitArchivePath(Typed);
  for (std::string& Name : Path) {
    std::string Stored;
    if (!CodePage.FromUtf8(Name, Stored)) return false;
    Name = std::move(Stored);
  }
  return true;
}

TNameRefusal ParseNewArchivePath(std::string_view Typed, const TCodePage& CodePage, TArchivePath& Path) {
  const TArchivePath Names = SplitArchivePath(Typed);
  Path.clear();
  for (const std::string& Name : Names) {
    std::string Stored;
    const TNameRefusal Why = CheckEntryName(Name, CodePage, Stored);
    if (Why != TNameRefusal::None) {
      // The refused name goes in as typed, since it has no stored form to rely on; the names
      // before it are already converted.
      Path.push_back(Name);
      return Why;
    }
    Path.push_back(std::move(Stored));
  }
  return TNameRefusal::None;
}

std::string DisplayPath(const TArchivePath& Path, const TCodePage& CodePage) {
  if (Path.empty()) return "/";
  std::string Text;
  for (const std::string& Name : Path) {
    if (!Text.empty()) Text += '/';
    Text += PrintableName(Name, CodePage);
  }
  return Text;
}

std::string ShownError(std::string_view Text, const TArchivePath& Path, const TCodePage& CodePage) {
  const std::string Stored = LibraryPath(Path);
  const std::string Shown = "/" + DisplayPath(Path, CodePage);
  std::string Out;
  // Stored is at least "/", so At moves forward after each match and the loop ends. Searching goes
  // on behind the match in Text, so the inserted text is never searched itself.
  for (size_t At = 0;;) {
    const size_t Found = Text.find(Stored, At);
    Out.append(Text.substr(At, Found == std::string_view::npos ? std::string_view::npos : Found - At));
    if (Found == std::string_view::npos) return Out;
    Out += Shown;
    At = Found + Stored.size();
  }
}

std::string LibraryPath(const TArchivePath& Path) {
  std::string Text;
  for (const std::string& Name : Path) Text += "/" + Name;
  return Text.empty() ? "/" : Text;
}

bool Addressable(std::string_view Name) {
  return !Name.empty() && Name != ".." && Name.find_first_of("/\\") == std::string_view::npos;
}

std::string PrintableName(std::string_view Name, const TCodePage& CodePage) {
  std::string Out;
  char Buf[8];
  for (const char C : CodePage.ToUtf8Shown(Name)) {
    const unsigned char B = static_cast<unsigned char>(C);
    // Bytes of multi-byte UTF-8 characters are 0x80 or above and pass unchanged. An escape byte
    // 0x1B becomes the four characters \x1b, which fit Buf with their terminator.
    if (B < 0x20 || B == 0x7F) {
      std::snprintf(Buf, sizeof Buf, "\\x%02x", B);
      Out += Buf;
    } else {
      Out += C;
    }
  }
  return Out;
}

bool LookUp(TSingleFileSystem& System, const TArchivePath& Path, TArchiveEntry& Entry) {
  Entry.Path = Path;
  // The root has no entry to ask the container for, so its information is filled in here.
  if (Path.empty()) {
    Entry.Info = TEntryInfo{};
    Entry.Info.Index = -1;
    Entry.Info.Name = "";
    Entry.Info.Path = "\\";
    Entry.Info.IsDirectory = true;
    Entry.Info.Attributes = kAttrDirectory;
    return true;
  }
  return System.GetEntryInfo(LibraryPath(Path), Entry.Info);
}

bool MakeFolders(TSingleFileSystem& System, const TArchivePath& Path, TArchivePath& Failed, std::string& Error) {
  TArchivePath Done;
  for (const std::string& Name : Path) {
    Done.push_back(Name);
    TArchiveEntry Entry;
    if (LookUp(System, Done, Entry)) {
      if (Entry.Info.IsDirectory) continue;
      Failed = Done;
      Error = "exists in the archive and is not a folder";
      return false;
    }
    const TArchivePath Parent(Done.begin(), Done.end() - 1);
    const bool Made = System.ChangeDir(LibraryPath(Parent)) && System.ForceDirectories(Name);
    // Done whether or not the folder was made, so a failure also leaves later relative names
    // starting from the root.
    System.ChangeDir("/");
    // A name with wildcards can pass for an existing folder of another name: look again.
    if (!Made || !LookUp(System, Done, Entry) || !Entry.Info.IsDirectory) {
      Failed = Done;
      Error = "the folder cannot be made in the archive";
      return false;
    }
  }
  return true;
}

bool WalkTree(TSingleFileSystem& System, const TArchivePath& Folder,
              const std::function<bool(const TArchiveEntry&)>& Visit) {
  // Deeper trees than this cannot be extracted anyway; the limit keeps the recursion bounded.
  if (Folder.size() >= kMaxTreeDepth) return false;
  std::vector<TEntryInfo> Entries;
  if (!System.ListFolder(LibraryPath(Folder), Entries)) return false;
  std::sort(Entries.begin(), Entries.end(),
            [](const TEntryInfo& A, const TEntryInfo& B) { return A.Name < B.Name; });
  for (TEntryInfo& Info : Entries) {
    TArchiveEntry Entry;
    Entry.Path = Folder;
    // The name is copied before Info is moved into the entry; the other order would read a
    // moved-from name.
    Entry.Path.push_back(Info.Name);
    Entry.Info = std::move(Info);
    const bool Enter = Visit(Entry);
    // LibraryPath joins names with "/", so a folder named "a/b" would be resolved as b inside a.
    if (Enter && Entry.Info.IsDirectory && Addressable(Entry.Info.Name))
      WalkTree(System, Entry.Path, Visit);
  }
  return true;
}

}  // namespace sfs::cli
