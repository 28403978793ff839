#pragma once
// Paths inside an archive as lists of names, and walking a folder tree
// through the container's listing. A TArchivePath holds names as the archive
// stores them, in its code page; what the user types and what is shown is
// UTF-8, converted here.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodePage.h"
#include "sfs/EntryName.h"
#include "sfs/SingleFileSystem.h"

namespace sfs::cli {

using TArchivePath = std::vector<std::string>;

// Folders nested deeper than this are not entered by WalkTree.
inline constexpr size_t kMaxTreeDepth = 256;

// The names of a path typed by the user, "/" and "\" both separating;
// empty names and "." are dropped, ".." goes up (not above the root).
TArchivePath SplitArchivePath(std::string_view Path);
// The same for a path the user typed in UTF-8, its names converted to the
// code page. False when a name cannot be held by the code page (no entry
// can have it).
bool ParseArchivePath(std::string_view Typed, const TCodePage& CodePage, TArchivePath& Path);
// The same for a path whose missing folders will be made: every name must be
// one that may enter the archive (CheckEntryName); else the refusal, with the
// path up to the refused name in Path.
TNameRefusal ParseNewArchivePath(std::string_view Typed, const TCodePage& CodePage, TArchivePath& Path);
// "docs/x.txt" in UTF-8 for display (see PrintableName); "/" for the root.
std::string DisplayPath(const TArchivePath& Path, const TCodePage& CodePage);
// "/docs/x.txt": the absolute form the container resolves.
std::string LibraryPath(const TArchivePath& Path);
// True when Name can be one step of a path the container resolves: not
// empty, not "..", no "/" or "\".
bool Addressable(std::string_view Name);
// A library error text about the entry at Path: the path in it, as the
// container was given it, is shown as DisplayPath shows it.
std::string ShownError(std::string_view Text, const TArchivePath& Path, const TCodePage& CodePage);
// A stored name in UTF-8; bytes the code page leaves undefined and control
// characters shown as \xNN, so a hostile name cannot drive the terminal.
std::string PrintableName(std::string_view Name, const TCodePage& CodePage);

struct TArchiveEntry {
  TArchivePath Path;  // names from the root, this entry's own last
  TEntryInfo Info;
};

// Looks Path up. The root (an empty path) is reported as a folder with
// Index -1. False when nothing is there.
bool LookUp(TSingleFileSystem& System, const TArchivePath& Path, TArchiveEntry& Entry);

// Makes every missing folder of Path. The container's ForceDirectories is
// given one name at a time from inside its parent: given a whole path it
// looks folders up by a search that skips hidden ones, and would make a
// second folder of the same name. False, with the path where it stopped and
// why, when a name on the way is a file or a folder cannot be made. Leaves
// the container in the root folder.
bool MakeFolders(TSingleFileSystem& System, const TArchivePath& Path, TArchivePath& Failed, std::string& Error);

// Visits every entry below Folder, parents before their contents, names in
// byte order. Visit returns whether to go into a folder; folders whose names
// are not Addressable are never entered.
// False when Folder cannot be listed.
bool WalkTree(TSingleFileSystem& System, const TArchivePath& Folder,
              const std::function<bool(const TArchiveEntry&)>& Visit);

}  // namespace sfs::cli
