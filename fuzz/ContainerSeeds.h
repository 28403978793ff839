#pragma once
// Small sound containers made with the library itself: the starting points of
// the container fuzzer, and the cases the replay must read back in full.
//
//   build-fuzz/fuzz/container_open_fuzz with SFS_FUZZ_WRITE_SEEDS=DIR set
//   writes them into DIR and exits.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/ContainerReplay.h"
#include "platform/OpenMode.h"
#include "sfs/ContainerCreate.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"

namespace sfs::fuzzing {

struct TContainerSeed {
  std::string Name;                             // seed file name
  std::string Data;                             // the part files, joined by kPartSeparator
  std::map<std::string, std::string> Contents;  // path inside the container -> bytes
};

namespace detail {

inline std::string Pattern(size_t Size, uint32_t Seed, bool Repetitive) {
  std::string S(Size, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    S[I] = Repetitive ? static_cast<char>("container seed text "[I % 20]) : static_cast<char>(X >> 24);
  }
  return S;
}

class TSeedBuilder {
 public:
  TSeedBuilder(const std::filesystem::path& Folder, std::string Name) : FFolder(Folder) {
    FSeed.Name = std::move(Name);
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directories(FFolder);
  }

  std::string Path() const { return (FFolder / kContainerName).string(); }

  void Add(TSingleFileSystem& Fs, const std::string& Path, const std::string& Bytes, uint8_t Method,
           const std::string& Password = {}) {
    TSFSFileStream Stream(&Fs, Path, kModeCreate, Password, Password.empty() ? "" : "q", Password.empty() ? "" : "a",
                          Method);
    if (!Bytes.empty()) Stream.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    FSeed.Contents[Path] = Bytes;
  }

  TContainerSeed Finish() {
    std::vector<std::string> Parts{ReadWholeFile(Path())};
    for (int N = 1; std::filesystem::exists(Path() + std::to_string(N)); ++N)
      Parts.push_back(ReadWholeFile(Path() + std::to_string(N)));
    FSeed.Data = JoinParts(Parts);
    std::filesystem::remove_all(FFolder);
    return std::move(FSeed);
  }

  static constexpr const char* kContainerName = "c.sfs";

 private:
  std::filesystem::path FFolder;
  TContainerSeed FSeed;
};

}  // namespace detail

// Builds the seeds in WorkFolder (emptied and removed again) and returns them.
inline std::vector<TContainerSeed> MakeContainerSeeds(const std::filesystem::path& WorkFolder) {
  using detail::Pattern;
  std::vector<TContainerSeed> Seeds;
  const std::filesystem::path Folder = WorkFolder / "seed";

  {  // Stored files: empty, one page, a page and a byte, past one extent.
    detail::TSeedBuilder B(Folder, "seed-plain");
    {
      TSingleFileSystem Fs(B.Path(), kModeCreate, {}, {}, {}, 0);
      B.Add(Fs, "\\empty", {}, 0);
      B.Add(Fs, "\\small.txt", Pattern(100, 1, true), 0);
      B.Add(Fs, "\\page-and-a-byte", Pattern(4065, 2, false), 0);
      B.Add(Fs, "\\nine-pages", Pattern(9 * 4064 + 7, 3, false), 0);
    }
    Seeds.push_back(B.Finish());
  }
  {  // Nested folders, an empty folder, and a deleted entry whose slot stays.
    detail::TSeedBuilder B(Folder, "seed-folders");
    {
      TSingleFileSystem Fs(B.Path(), kModeCreate, {}, {}, {}, 0);
      Fs.ForceDirectories("\\a\\b\\c");
      Fs.ForceDirectories("\\empty-folder");
      B.Add(Fs, "\\a\\one", Pattern(300, 4, true), 0);
      B.Add(Fs, "\\a\\b\\two", Pattern(5000, 5, false), 0);
      B.Add(Fs, "\\a\\b\\c\\three", Pattern(10, 6, true), 0);
      B.Add(Fs, "\\gone", Pattern(50, 7, true), 0);
      Fs.DeleteFile("\\gone");
    }
    auto Seed = B.Finish();
    Seed.Contents.erase("\\gone");
    Seeds.push_back(std::move(Seed));
  }
  for (uint8_t Method : {uint8_t{1}, uint8_t{7}}) {
    // Compressed by the container's default: a short file, and one of two blocks.
    detail::TSeedBuilder B(Folder, "seed-method" + std::to_string(Method));
    {
      TSingleFileSystem Fs(B.Path(), kModeCreate, {}, {}, {}, Method);
      B.Add(Fs, "\\short", Pattern(700, 8, false), 0);
      B.Add(Fs, "\\two-blocks", Pattern(0x80000 + 333, 9, true), 0);
    }
    Seeds.push_back(B.Finish());
  }
  {  // The PPM coder, whose stream carries no check of its own: only the block CRC finds damage.
    detail::TSeedBuilder B(Folder, "seed-method6");
    {
      TSingleFileSystem Fs(B.Path(), kModeCreate, {}, {}, {}, 6);
      B.Add(Fs, "\\text", Pattern(5000, 15, true), 0);
    }
    Seeds.push_back(B.Finish());
  }
  {  // An encrypted container, and a file with its own password.
    detail::TSeedBuilder B(Folder, "seed-encrypted");
    {
      TSingleFileSystem Fs(B.Path(), kModeCreate, kReplayPassword, "question", "answer", 1);
      B.Add(Fs, "\\secret", Pattern(3000, 11, true), 0);
      B.Add(Fs, "\\own-password", Pattern(40, 12, true), 7, kReplayPassword);
    }
    Seeds.push_back(B.Finish());
  }
  {  // A chain of part files: 20,000 bytes per part.
    detail::TSeedBuilder B(Folder, "seed-multipart");
    CreateContainerFile(B.Path(), {}, {}, {}, 0, 20000);
    {
      TSingleFileSystem Fs(B.Path(), kModeReadWrite, {}, {}, {}, 0);
      B.Add(Fs, "\\across-parts", Pattern(30000, 13, false), 0);
      B.Add(Fs, "\\zipped", Pattern(9000, 14, true), 1);
    }
    Seeds.push_back(B.Finish());
  }
  return Seeds;
}

}  // namespace sfs::fuzzing
