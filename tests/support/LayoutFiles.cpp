#include "support/LayoutFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "compression/Compress.h"
#include "support/TempDir.h"

namespace sfs {

namespace {

std::vector<uint8_t> Random(size_t N, uint32_t Seed) {
  std::vector<uint8_t> B(N);
  uint32_t X = Seed * 2654435761u + 1;
  for (uint8_t& V : B) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    V = static_cast<uint8_t>(X >> 24);
  }
  return B;
}

std::vector<uint8_t> Text(size_t N) {
  std::vector<uint8_t> B;
  B.reserve(N + 64);
  for (size_t I = 0; B.size() < N; ++I) {
    const std::string Line =
        "row " + std::to_string(I % 977) + " of a text that compresses " + std::to_string(I % 13) + "\n";
    B.insert(B.end(), Line.begin(), Line.end());
  }
  B.resize(N);
  return B;
}

// A little noise at the start of every 4 KiB, zeros after it: blocks that
// compress to a few pages each, quickly with every codec.
std::vector<uint8_t> Sparse(size_t N, uint32_t Seed) {
  std::vector<uint8_t> B(N, 0);
  const std::vector<uint8_t> Noise = Random(N / 4096 * 200 + 200, Seed);
  for (size_t At = 0, From = 0; At < N; At += 4096, From += 200)
    std::copy_n(Noise.begin() + static_cast<std::ptrdiff_t>(From), std::min<size_t>(200, N - At),
                B.begin() + static_cast<std::ptrdiff_t>(At));
  return B;
}

}  // namespace

std::vector<TLayoutFile> LayoutFiles(uint8_t Method) {
  constexpr size_t kPage = 4064;
  constexpr size_t kMapPage = 1016 * kPage;  // the data one map page lists
  const auto Block = static_cast<size_t>(BlockSizeForMethod(Method));
  // bzip2 and above all PPM are far slower on noise than zlib (PPM runs one
  // coding at a time too), so they get fewer large files: pages are laid out
  // alike for every method of one block size (all of these have 512 KiB).
  const bool Large = Method == 0 || Method == 1;
  const bool Medium = Large || Method == 7;
  const bool ManyBlocks = Method == 1 || Method == 7;  // 40 MiB when stored
  std::vector<TLayoutFile> Files;
  Files.push_back({"f01-tiny", Text(10)});
  Files.push_back({"f02-three-pages", Random(9000, 2)});
  Files.push_back({"f03-two-blocks", Random(Block + 1, 3)});
  // Blocks of a few pages each: many growing writes, several per extent.
  if (ManyBlocks) Files.push_back({"f04-forty-blocks", Sparse(40 * Block, 4)});
  Files.push_back({"f05-tiny", Text(1)});
  // Stored, exactly the pages one map page lists, then one page more; a
  // compressed image of as many bytes is a few pages longer.
  if (Medium) Files.push_back({"f06-one-map-page", Random(kMapPage, 6)});
  if (Large) Files.push_back({"f07-one-page-more", Random(kMapPage + 1, 7)});
  // Stored, it leaves one free page in the shared extent: the next file's
  // first map page takes it, its later ones come from elsewhere.
  Files.push_back({"f08-four-pages", Random(4 * kPage, 8)});
  if (Large) Files.push_back({"f09-three-map-pages", Random(2 * kMapPage + 20 * kPage, 9)});
  Files.push_back({"f10-text", Text(30000)});
  return Files;
}

TExpectedImport ExpectedImport(const std::vector<TLayoutFile>& Files, uint8_t Method) {
  TExpectedImport Expected;
  for (const TLayoutFile& F : Files) {
    Expected.Images.push_back(ExpectedStoredImage(F.Data, Method));
    Expected.Model.AddFile(ExpectedWriteEnds(Expected.Images.back(), Method));
  }
  return Expected;
}

void ExpectArchiveHolds(const std::string& Archive, const std::vector<TLayoutFile>& Files,
                        const TExpectedImport& Expected) {
  const TArchiveLayout Layout = ReadArchiveLayout(ReadFileBytes(Archive));
  EXPECT_EQ(CompareLayout(Expected.Model, Layout), "");
  ASSERT_EQ(Layout.Records.size(), Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    EXPECT_EQ(Layout.Records[I].Name, Files[I].Name);
    EXPECT_TRUE(Layout.Stored[I] == Expected.Images[I]) << Files[I].Name;
  }
}

}  // namespace sfs
