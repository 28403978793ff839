/*
 * Maps a Windows drive path to a path under a Wine prefix. ResolveWinePath picks the drive's
 * folder, splits the rest into components and descends one level at a time, at each level taking
 * the existing name that matches regardless of case. From the first component without a match, the
 * rest is appended as typed, so a missing file still yields a full path. Text that is not an
 * absolute drive path comes back unchanged.
 */
#include "patch_tool/WinePath.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace sfs {

namespace fs = std::filesystem;

namespace {

bool IsDriveLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

bool IsSeparator(char C) { return C == '\\' || C == '/'; }

// Lexical components of Rest: separators of both kinds, no empty or "."
// parts, ".." removing its predecessor (never above the drive).
std::vector<std::string> SplitComponents(const std::string& Rest) {
  // "\Games\.\Old\..\a.sfs" gives "Games" and "a.sfs".
  std::vector<std::string> Parts;
  std::string Part;
  auto Flush = [&] {
    if (Part == "..") {
      if (!Parts.empty()) Parts.pop_back();
    } else if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Part.clear();
  };
  for (char C : Rest) {
    if (IsSeparator(C))
      Flush();
    else
      Part += C;
  }
  // The last component has no separator after it to trigger this.
  Flush();
  return Parts;
}

// Decodes one UTF-8 sequence at Pos; a malformed byte stands for itself
// (offset into a private range so it never equals a real letter).
char32_t NextCodePoint(const std::string& S, size_t& Pos) {
  const auto Byte = [&](size_t I) { return static_cast<unsigned char>(S[I]); };
  const unsigned char Lead = Byte(Pos);
  size_t Length = 0;
  char32_t Cp = 0;
  if (Lead < 0x80) {
    ++Pos;
    return Lead;
  } else if ((Lead & 0xE0) == 0xC0) {
    Length = 2;
    Cp = Lead & 0x1F;
  } else if ((Lead & 0xF0) == 0xE0) {
    Length = 3;
    Cp = Lead & 0x0F;
  } else if ((Lead & 0xF8) == 0xF0) {
    Length = 4;
    Cp = Lead & 0x07;
  }
  // Length is still 0 for a byte that cannot start a sequence. The second test keeps the loop
  // below from reading past the end of a cut-off sequence.
  if (Length == 0 || Pos + Length > S.size()) {
    ++Pos;
    return 0xF0000 + Lead;
  }
  for (size_t I = 1; I < Length; ++I) {
    if ((Byte(Pos + I) & 0xC0) != 0x80) {
      ++Pos;
      return 0xF0000 + Lead;
    }
    // The bytes C3 84 give 0x03, then (0x03 << 6) | 0x04 = 0xC4, which FoldCase turns into 0xE4.
    Cp = (Cp << 6) | (Byte(Pos + I) & 0x3F);
  }
  Pos += Length;
  return Cp;
}

// Folds the Latin letters a German or Western path uses; others stay.
char32_t FoldCase(char32_t C) {
  if (C >= U'A' && C <= U'Z') return C + 0x20;
  // 0xD7 is the multiplication sign, not a letter; adding 0x20 would make it equal to the division
  // sign.
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 0x20;
  return C;
}

bool SameIgnoringCase(const std::string& A, const std::string& B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (FoldCase(NextCodePoint(A, I)) != FoldCase(NextCodePoint(B, J))) return false;
  }
  // Both must be used up, or a name would match its own prefix.
  return I == A.size() && J == B.size();
}

// The name inside Folder that stands for Component, or "" when none does.
std::string MatchComponent(const fs::path& Folder, const std::string& Component) {
  std::error_code Ec;
  // An exact spelling wins over other matches. The link itself is tested, so a dangling link
  // counts as present.
  if (fs::symlink_status(Folder / Component, Ec).type() != fs::file_type::not_found && !Ec)
    return Component;
  std::vector<std::string> Matches;
  fs::directory_iterator It(Folder, Ec);
  for (; !Ec && It != fs::directory_iterator(); It.increment(Ec)) {
    std::string Name = It->path().filename().string();
    if (SameIgnoringCase(Name, Component)) Matches.push_back(std::move(Name));
  }
  if (Matches.empty()) return {};
  // Directory order is unspecified; taking the smallest name makes the choice repeatable when
  // several differ only in case.
  return *std::min_element(Matches.begin(), Matches.end());
}

}  // namespace

// An empty variable counts as unset. An empty result makes ResolveWinePath return its text
// unchanged.
std::string WinePrefix() {
  if (const char* Prefix = std::getenv("WINEPREFIX"); Prefix && *Prefix) return Prefix;
  if (const char* Home = std::getenv("HOME"); Home && *Home) return std::string(Home) + "/.wine";
  return {};
}

std::string ResolveWinePath(const std::string& Text, const std::string& Prefix) {
  if (Prefix.empty() || Text.size() < 2 || !IsDriveLetter(Text[0]) || Text[1] != ':') return Text;
  if (Text.size() > 2 && !IsSeparator(Text[2])) return Text;  // drive-relative: no current folder here

  // Setting bit 0x20 lowers an ASCII letter: 'D' (0x44) becomes 'd' (0x64), giving
  // "dosdevices/d:".
  const char Drive = static_cast<char>(Text[0] | 0x20);
  fs::path Current = Drive == 'c' ? fs::path(Prefix) / "drive_c"
                                  : fs::path(Prefix) / "dosdevices" / std::string{Drive, ':'};
  bool Searching = true;
  for (const std::string& Component : SplitComponents(Text.substr(2))) {
    std::string Name;
    if (Searching) Name = MatchComponent(Current, Component);
    if (Name.empty()) {
      // Never set back, because nothing can be matched below a folder that was not found.
      Searching = false;
      Name = Component;
    }
    Current /= Name;
  }
  return Current.string();
}

std::string ResolveWinePath(const std::string& Text) { return ResolveWinePath(Text, WinePrefix()); }

bool IsExistingFile(const std::string& Path) {
  std::error_code Ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return !Path.empty() && fs::is_regular_file(Path, Ec);
}

}  // namespace sfs
