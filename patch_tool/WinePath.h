#pragma once
// Windows paths typed into the patch window, as the game sees them under
// Wine or Proton, mapped onto the Linux folders of the Wine prefix.

#include <string>

namespace sfs {

// The Wine prefix of this user: $WINEPREFIX when set and not empty, else
// $HOME/.wine; empty when neither variable is set.
std::string WinePrefix();

// Maps a path that starts with a drive letter ("C:\a\b", "d:/x") to the Linux
// path inside Prefix: drive C: is Prefix/drive_c, any other drive X: is the
// link Prefix/dosdevices/x:. Backslashes and slashes both separate
// components; empty and "." components are dropped and ".." goes up, never
// above the drive. Each component takes the exact name where it exists,
// else the first entry (in name order) of the folder that matches it ignoring
// case; from the first component that matches nothing on, the rest is kept as
// typed. Text without a drive letter, or an empty Prefix, is returned as it
// stands. Never throws for any text; reads folders but changes nothing.
std::string ResolveWinePath(const std::string& Text, const std::string& Prefix);

// ResolveWinePath with WinePrefix().
std::string ResolveWinePath(const std::string& Text);

// True when the (resolved) path names an existing file, not a folder.
bool IsExistingFile(const std::string& Path);

}  // namespace sfs
