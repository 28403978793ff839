#pragma once
// Writing archive entries below one target folder without ever leaving it.
// Names come from the archive and may be hostile: each one is checked to be
// a single plain name, and every folder on the way is opened relative to
// its parent's descriptor without following links, so neither "..", an
// absolute name nor a link placed in the target can lead elsewhere.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace sfs {
class TCodePage;
}

namespace sfs::cli {

// Why an archive entry name cannot be used as a name on this system; empty
// when it can. Refused: empty, "." and "..", names holding "/", "\" or a NUL
// byte, and names starting with a drive letter ("C:").
std::string UnsafeNameReason(std::string_view Name);
// Why a stored name (bytes of CodePage) cannot be extracted: a byte the code
// page leaves undefined (no name on disk stands for it), else
// UnsafeNameReason of its UTF-8 form, or a UTF-8 form longer than a name on
// disk may be. Empty when it can be.
std::string StoredNameReason(std::string_view Stored, const TCodePage& CodePage);

// An owned file descriptor.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& Other) noexcept : FFd(Other.Release()) {}
  TFd& operator=(TFd&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FFd = Other.Release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() {
    const int Fd = FFd;
    FFd = -1;
    return Fd;
  }
  void Reset();

 private:
  int FFd = -1;
};

class TExtractTree {
 public:
  // Opens the target folder (made, with its parents, when missing). Raises
  // Exception when it cannot be made or opened.
  explicit TExtractTree(const std::string& Root);

  // The folder Components below the root, made where missing, as a
  // descriptor that stays owned by the tree: valid until the next call.
  // Folders opened once are kept open (a bounded number, least recently
  // used ones closed first), so a deep tree costs one open per new folder,
  // not one per level and file. Every component must pass
  // UnsafeNameReason; each folder is opened relative to its parent without
  // following links. Null, with Error set, when a component is a link or
  // not a folder, or cannot be made or opened.
  const TFd* Folder(const std::vector<std::string>& Components, std::string& Error);
  // Makes a new file Name in Folder for writing, replacing a file of that
  // name (never writing through a link or into another name of the same
  // file). Fails when Name is a folder.
  static TFd CreateFile(const TFd& Folder, const std::string& Name, std::string& Error);
  // Removes a file made by CreateFile (after a failed extraction).
  static void RemoveFile(const TFd& Folder, const std::string& Name);

  // Sets the modification (and access) time of an open file or folder to a
  // UTC file time; false when the time cannot be set.
  static bool SetFileTime(const TFd& File, int64_t FileTime);

  const std::string& Root() const { return FRoot; }
  // Folders held open now (at most kMaxOpenFolders).
  size_t OpenFolderCount() const { return FOpen.size(); }
  static constexpr size_t kMaxOpenFolders = 64;

 private:
  struct TOpenFolder {
    TFd Fd;
    std::list<std::string>::iterator Use;
  };
  // Opens Name below Parent, making it when missing.
  static TFd OpenChild(const TFd& Parent, const std::string& Name, std::string& Error);
  const TFd* Keep(const std::string& Key, TFd Fd);

  std::string FRoot;
  TFd FRootFd;
  // Keyed by the components joined with "/", which no component contains.
  std::unordered_map<std::string, TOpenFolder> FOpen;
  std::list<std::string> FUse;  // most recent first
  // What the last call returned: the files of one folder come one after another.
  std::vector<std::string> FLastComponents;
  const TFd* FLast = nullptr;
};

}  // namespace sfs::cli
