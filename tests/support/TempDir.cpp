/*
 * Gives each test a folder of its own and raw access to file bytes that bypasses the archive
 * library. TTempDir makes the folder when constructed and deletes the whole tree when destroyed.
 * The free functions below it share no state: they read, replace or patch a file by path and ask
 * whether it exists and how long it is.
 */
#include "support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sfs {

TTempDir::TTempDir() {
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/sfs-test-XXXXXX";
  // mkdtemp writes the unique name over the six X in place, so the template lives in a changeable
  // string.
  if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  FPath = Template;
}

TTempDir::~TTempDir() {
  // With an error_code, remove_all reports file errors there instead of throwing them out of the
  // destructor.
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::string TTempDir::File(std::string_view Name) const { return FPath + "/" + std::string(Name); }

std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path);
}

void PatchFileBytes(const std::string& Path, int64_t Offset, std::span<const uint8_t> Bytes) {
  int Fd = ::open(Path.c_str(), O_WRONLY);
  if (Fd < 0) throw std::runtime_error("cannot open " + Path);
  ssize_t N = ::pwrite(Fd, Bytes.data(), Bytes.size(), Offset);
  ::close(Fd);
  if (N != static_cast<ssize_t>(Bytes.size())) throw std::runtime_error("cannot patch " + Path);
}

bool PathExists(const std::string& Path) {
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

int64_t FileSizeOnDisk(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? static_cast<int64_t>(St.st_size) : -1;
}

}  // namespace sfs
