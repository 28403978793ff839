#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tools/sfs/ExtractTree.h"

namespace sfs::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Prefix and number by appending: g++ 12 at -O3 takes the insert that
// "d" + std::to_string(I) makes for a copy of an impossible size and warns.
std::string Numbered(const char* Prefix, size_t N) {
  std::string Name = Prefix;
  Name += std::to_string(N);
  return Name;
}

void WriteThrough(const TFd& Folder, const std::string& Name, const std::string& Text) {
  std::string Error;
  const TFd File = TExtractTree::CreateFile(Folder, Name, Error);
  ASSERT_TRUE(File.Valid()) << Name << ": " << Error;
  ASSERT_EQ(::write(File.Get(), Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
}

// More folders than the tree keeps open, visited twice in an order that
// reopens the ones it closed, plus a deep chain: every file lands where its
// path says, and the number of open folders stays bounded.
TEST(ExtractTree, ManyAndDeepFoldersWithABoundedNumberOpen) {
  TTempDir Temp;
  TExtractTree Tree(Temp.File("out"));
  constexpr int kFolders = 3 * static_cast<int>(TExtractTree::kMaxOpenFolders);
  for (int Round = 0; Round < 2; ++Round) {
    for (int I = 0; I < kFolders; ++I) {
      std::string Error;
      const std::vector<std::string> Path{Numbered("d", I % 7), Numbered("e", I)};
      const TFd* Folder = Tree.Folder(Path, Error);
      ASSERT_NE(Folder, nullptr) << Error;
      WriteThrough(*Folder, Numbered("f", Round), std::to_string(I));
      ASSERT_LE(Tree.OpenFolderCount(), TExtractTree::kMaxOpenFolders);
    }
  }
  for (int I = 0; I < kFolders; ++I)
    for (int Round = 0; Round < 2; ++Round)
      ASSERT_EQ(ReadAll(Temp.File(Numbered("out/d", I % 7) + Numbered("/e", I) + Numbered("/f", Round))),
                std::to_string(I));
  std::vector<std::string> Deep;
  for (int I = 0; I < 40; ++I) Deep.push_back("x");
  std::string Error;
  const TFd* Folder = Tree.Folder(Deep, Error);
  ASSERT_NE(Folder, nullptr) << Error;
  WriteThrough(*Folder, "leaf", "deep");
  std::string Path = Temp.File("out");
  for (int I = 0; I < 40; ++I) Path += "/x";
  EXPECT_EQ(ReadAll(Path + "/leaf"), "deep");
}

// A folder swapped for a link after it was made: a folder still open goes on
// naming the folder that was made (now elsewhere inside the target), one
// opened again refuses the link; nothing ever lands outside the target.
TEST(ExtractTree, FoldersSwappedForLinksNeverLeadOutside) {
  TTempDir Temp;
  fs::create_directories(Temp.File("outside"));
  TExtractTree Tree(Temp.File("out"));
  std::string Error;
  ASSERT_NE(Tree.Folder({"a"}, Error), nullptr) << Error;
  fs::rename(Temp.File("out/a"), Temp.File("out/moved"));
  fs::create_directory_symlink(Temp.File("outside"), Temp.File("out/a"));

  const TFd* Kept = Tree.Folder({"a"}, Error);
  ASSERT_NE(Kept, nullptr) << Error;
  WriteThrough(*Kept, "f", "kept");
  EXPECT_EQ(ReadAll(Temp.File("out/moved/f")), "kept");

  // Push "a" out of the open folders; the next open meets the link.
  for (size_t I = 0; I <= TExtractTree::kMaxOpenFolders; ++I)
    ASSERT_NE(Tree.Folder({Numbered("b", I)}, Error), nullptr) << Error;
  EXPECT_EQ(Tree.Folder({"a"}, Error), nullptr);
  EXPECT_EQ(Error, "\"a\" is a link on disk; refusing to follow it");
  EXPECT_EQ(Tree.Folder({"a", "deeper"}, Error), nullptr);
  EXPECT_TRUE(fs::is_empty(Temp.File("outside")));

  const struct {
    std::vector<std::string> Path;
    std::string Error;
  } kRefused[] = {
      {{"..", "x"}, "name refers to a folder above or itself"},
      {{"ok", "a/b"}, "name contains a path separator"},
      {{"ok", ""}, "empty name"},
  };
  for (const auto& C : kRefused) {
    EXPECT_EQ(Tree.Folder(C.Path, Error), nullptr);
    EXPECT_EQ(Error, C.Error);
  }
  EXPECT_FALSE(fs::exists(Temp.File("out/ok")));  // checked before anything is made
}

}  // namespace
}  // namespace sfs::cli
