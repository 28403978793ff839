#pragma once
// A temporary folder per test, removed with everything in it afterwards, and
// raw file helpers for checking stored bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sfs {

class TTempDir {
 public:
  // Makes a fresh folder under $TMPDIR (or /tmp); raises when it cannot.
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& Path() const { return FPath; }
  // Path + "/" + Name.
  std::string File(std::string_view Name) const;

 private:
  std::string FPath;
};

// A fixture giving each test its own folder FTemp.
class TTempDirTest : public ::testing::Test {
 protected:
  TTempDir FTemp;
};

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& Path);
// Replaces the file with Bytes; raises when it cannot.
void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes);
// Overwrites bytes of an existing file at Offset.
void PatchFileBytes(const std::string& Path, int64_t Offset, std::span<const uint8_t> Bytes);
bool PathExists(const std::string& Path);
int64_t FileSizeOnDisk(const std::string& Path);  // -1 when absent

}  // namespace sfs
