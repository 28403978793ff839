// Arbitrary bytes as a container file (or a chain of part files, joined by
// kPartSeparator): opened read-only as given and again with its checksums
// recomputed, then a copy opened for writing, walked, read and changed a
// little, and opened once more. Any crash, sanitizer report, abort or
// exception other than sfs::Exception is a finding, and so is a read-only
// pass that changes a byte.
//
//   SFS_FUZZ_WRITE_SEEDS=DIR container_open_fuzz   writes the seed containers
//   container_open_fuzz -rss_limit_mb=2048 -timeout=10 CORPUS DIR

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/ContainerReplay.h"
#include "fuzz/ContainerSeeds.h"

namespace sfs {
namespace {

constexpr size_t kMaxInput = 4 << 20;

std::filesystem::path& WorkFolder() {
  static std::filesystem::path Folder = [] {
    std::string Template = (std::filesystem::temp_directory_path() / "sfs-container-fuzz-XXXXXX").string();
    if (mkdtemp(Template.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(WorkFolder()); });
    return std::filesystem::path(Template);
  }();
  return Folder;
}

int WriteSeeds(const char* Folder) {
  std::filesystem::create_directories(Folder);
  for (const fuzzing::TContainerSeed& Seed : fuzzing::MakeContainerSeeds(WorkFolder())) {
    std::ofstream Out(std::filesystem::path(Folder) / Seed.Name, std::ios::binary);
    Out.write(Seed.Data.data(), static_cast<std::streamsize>(Seed.Data.size()));
  }
  return 0;
}

}  // namespace
}  // namespace sfs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* Folder = std::getenv("SFS_FUZZ_WRITE_SEEDS")) std::exit(sfs::WriteSeeds(Folder));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > sfs::kMaxInput) return 0;
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  if (sfs::fuzzing::ReplayInput(sfs::WorkFolder(), Input).ReadOnlyChangedBytes) {
    std::fprintf(stderr, "container_open_fuzz: a read-only pass changed the container\n");
    std::abort();
  }
  return 0;
}
