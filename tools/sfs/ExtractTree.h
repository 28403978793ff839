#pragma once
// Writing archive entries below one target folder without ever leaving it.
// Names come from the archive and may be hostile: each one is checked to be
// a single plain name, and every folder on the way is opened relative to
// its parent's descriptor without following links, so neither "..", an
// absolute name nor a link placed in the target can lead elsewhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sfs::cli {

// Why an archive entry name cannot be used as a name on this system; empty
// when it can. Refused: empty, "." and "..", names holding "/", "\" or a NUL
// byte, and names starting with a drive letter ("C:").
std::string UnsafeNameReason(std::string_view Name);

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

  // Opens the folder Components below the root, making the missing ones.
  // Every component must pass UnsafeNameReason. Fails (invalid descriptor,
  // Error set) when a component is a link or not a folder.
  TFd OpenFolder(const std::vector<std::string>& Components, std::string& Error) const;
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

 private:
  std::string FRoot;
  TFd FRootFd;
};

}  // namespace sfs::cli
