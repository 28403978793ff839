// sfs add with a named method puts every page where the format's write
// sequence puts it, whether a file is made ready in memory first (small
// files, on several threads) or streamed: the archive's maps, map chains and
// records are compared with a model of that sequence, and its stored bytes
// with the images the streams make.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CliRunner.h"
#include "support/LayoutFiles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

TEST(AddLayout, PagesFollowTheWriteSequence) {
  TTempDir Temp;
  const struct {
    uint8_t Method;
    const char* Name;
  } kMethods[] = {{0, "none"}, {1, "zlib-fast"}, {7, "bzip2-fast"}, {6, "ppm-fast"}};
  for (const auto& M : kMethods) {
    SCOPED_TRACE(M.Name);
    const std::string Folder = Temp.File(M.Name);
    ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
    const std::vector<TLayoutFile> Files = LayoutFiles(M.Method);
    const TExpectedImport Expected = ExpectedImport(Files, M.Method);
    std::vector<std::string> Sources;
    for (const TLayoutFile& F : Files) {
      Sources.push_back(Folder + "/" + F.Name);
      WriteFileBytes(Sources.back(), F.Data);
    }
    for (const char* Threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(Threads) + " threads");
      const std::string Archive = Folder + "-" + Threads + ".sfs";
      // A default that compresses otherwise: the named method must rule either way.
      ASSERT_EQ(RunSfs({"create", Archive, "--method", M.Method == 0 ? "zlib" : "none"}).Code, 0);
      std::vector<std::string> Args = {"--no-sync", "--threads", Threads, "add", Archive};
      Args.insert(Args.end(), Sources.begin(), Sources.end());
      Args.insert(Args.end(), {"--method", M.Name});
      const TRunResult Add = RunSfs(Args);
      ASSERT_EQ(Add.Code, 0) << Add.Err;
      ExpectArchiveHolds(Archive, Files, Expected);
    }
  }
}

}  // namespace
}  // namespace sfs
