/*
 * Checks how the content, attributes and date of a disk file enter an archive. ImportMethod
 * chooses a method from the requested one, the archive's default and the signature test, and that
 * choice drives both ImportStream and StoredImage, which must agree byte for byte. Attributes and
 * date follow in a separate step through SetImportedFileInfo, once the entry exists. The fixture
 * pins the clock so that the times of new entries are known.
 */
#include "sfs/FileImport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DiskFolder.h"
#include "platform/FileTime.h"
#include "sfs/CompressedLayout.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/UserFileStream.h"
#include "sfs/engine/DIRManager.h"
#include "sfs/engine/DirRecord.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes Bytes(const std::string& Text) { return {Text.begin(), Text.end()}; }

// Whole lines are appended until N is reached and the surplus is then cut off, so the result has
// exactly N bytes; zero gives an empty vector.
TBytes Text(size_t N) {
  TBytes B;
  for (size_t I = 0; B.size() < N; ++I) {
    const std::string Line = "line " + std::to_string(I % 37) + " of the import\n";
    B.insert(B.end(), Line.begin(), Line.end());
  }
  B.resize(N);
  return B;
}

// Stored plain, a file would read back as compressed exactly when it has a
// whole compressed-file header's room and starts with the signature.
TEST(FileImport, SignatureAndMethodRule) {
  // 204 bytes in all, so the same text can be cut to 128 bytes, which counts as a compressed file,
  // and to 127, which does not.
  const std::string Aacs = "AACS" + std::string(200, 'x');
  const struct {
    const char* Case;
    std::string Head;
    int64_t Size;
    bool Signature;
  } kHeads[] = {{"header-sized", Aacs, 128, true},
                {"one byte short", Aacs, 127, false},
                {"other case", "AACs" + std::string(200, 'x'), 204, false},
                {"plain text", std::string(200, 'x'), 200, false}};
  for (const auto& C : kHeads) {
    EXPECT_EQ(HasAacsSignature(C.Head.data(), C.Size), C.Signature) << C.Case;
    TMemoryStream Disk(Bytes(C.Head.substr(0, static_cast<size_t>(C.Size))));
    EXPECT_EQ(StartsLikeCompressedFile(Disk, C.Size), C.Signature) << C.Case;
    // The test for the signature must leave the stream at its start, or an import that follows it
    // would lose the first bytes.
    EXPECT_EQ(Disk.Seek(0, soCurrent), 0) << C.Case;
  }

  const struct {
    uint8_t Requested, Default;
    bool Signature;
    uint8_t Method;
  } kMethods[] = {
      {0, 0, false, 0},                     // the default, which stores plain
      {0, 0, true, kImportFallbackMethod},  // plain would misread
      {0, 7, true, 0},                      // the default compresses anyway
      {5, 0, true, 5},                      // asked for a method
      {9, 2, false, 9},
  };
  for (const auto& C : kMethods)
    EXPECT_EQ(ImportMethod(C.Requested, C.Default, C.Signature), C.Method)
        << int(C.Requested) << " " << int(C.Default) << " " << C.Signature;
}

class TFileImportTest : public TTempDirTest {
 protected:
  // The clock counts microseconds since 1970. It is set for the whole process, so TearDown has to
  // take it back.
  void SetUp() override { SetClock([] { return int64_t{1600000000} * 1000000; }); }
  void TearDown() override { SetClock({}); }
  std::unique_ptr<TSingleFileSystem> Create(uint8_t Default) {
    return std::make_unique<TSingleFileSystem>(FTemp.File("a.sfs"), kModeCreate, "", "", "", Default);
  }
  // Reads through the user stream, which hands out the bytes as the archive holds them; Contents
  // goes through the file stream, which unpacks them. Comparing both shows that an image is stored
  // right and also reads back right.
  static TBytes Stored(TSingleFileSystem& S, const std::string& Name) {
    TSFSUserFileStream F(&S, Name, kModeReadOnly, "", "", "");
    TBytes B(static_cast<size_t>(F.GetSize()));
    if (!B.empty()) F.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    return B;
  }
  static TBytes Contents(TSingleFileSystem& S, const std::string& Name) {
    TSFSFileStream F(&S, Name, kModeReadOnly, "", "", "", 0);
    TBytes B(static_cast<size_t>(F.GetSize()));
    if (!B.empty()) F.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    return B;
  }
};

// `sfs add` writes small files from an image made off the writer's thread;
// it must hold the bytes the streamed import writes, and read back as the file.
TEST_F(TFileImportTest, PreparedImageIsWhatTheStreamStores) {
  const TBytes Trap = Bytes("AACS" + std::string(300, 'x'));
  const struct {
    const char* Case;
    uint8_t Default, Requested;
    TBytes Data;
  } kCases[] = {{"plain", 0, 0, Text(5000)},
                {"signature, default plain", 0, 0, Trap},
                {"signature, default zlib", 2, 0, Trap},
                {"default bzip2, two blocks", 7, 0, Text(300000)},
                {"asked ppm", 0, 3, Text(9000)},
                {"empty", 1, 0, {}}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Case);
    auto S = Create(C.Default);
    // For the trap data with default 0 this gives kImportFallbackMethod, while with default 2 it
    // stays 0, since the default compresses anyway.
    const uint8_t Method = ImportMethod(C.Requested, C.Default, HasAacsSignature(C.Data.data(), int64_t(C.Data.size())));
    TMemoryStream Disk(C.Data);
    std::string NoPassword;
    const int64_t StoredSize = ImportStream(*S, "streamed", Disk, Method, NoPassword);
    // The default is passed along because method 0 stands for whatever the archive's default is.
    const TBytes Image = StoredImage(C.Data.data(), C.Data.size(), Method, C.Default);
    ImportStoredBytes(*S, "prepared", Image.data(), Image.size());
    EXPECT_EQ(Stored(*S, "streamed"), Image);
    EXPECT_EQ(StoredSize, int64_t(Image.size()));
    EXPECT_EQ(Stored(*S, "prepared"), Image);
    EXPECT_EQ(Contents(*S, "prepared"), C.Data);
    EXPECT_EQ(Contents(*S, "streamed"), C.Data);
  }
}

TEST_F(TFileImportTest, AttributesAndDateComeFromTheDiskFile) {
  // Berlin is two hours ahead of UTC on the summer date below, so a conversion that dropped the
  // offset would show.
  const TTimeZone Zone("Europe/Berlin");
  auto S = Create(0);
  const int64_t Summer = int64_t{1625000000} * 1000000;  // 2021-06-29 20:53:20 UTC, even seconds
  // 100 seconds after the start of 1970, while DOS dates begin with 1980.
  const int64_t Before1980 = int64_t{100} * 1000000;
  for (const char* Name : {"dated", "undated", "unknown"}) {
    TMemoryStream Disk(Bytes("x"));
    std::string NoPassword;
    ImportStream(*S, Name, Disk, 0, NoPassword);
  }
  auto Record = [&](const char* Name) { return S->DIRManager().GetItem(S->DIRManager().FindItem(Name)); };
  // The lambda returns a copy, so Fresh keeps the values from before the changes.
  const TDirRecord Fresh = Record("unknown");
  // If the import time equalled Summer, the later checks for an unchanged date would prove
  // nothing.
  ASSERT_NE(Fresh.LastWriteTime, UnixMicrosToFileTime(Summer));

  SetImportedFileInfo(*S, "dated", true, kAttrReadOnly | kAttrArchive, Summer);
  SetImportedFileInfo(*S, "undated", true, kAttrHidden, Before1980);
  // With false as the third argument neither the attributes nor the date may be taken over,
  // although both are given.
  SetImportedFileInfo(*S, "unknown", false, kAttrHidden, Summer);

  EXPECT_EQ(Record("dated").Attributes, kAttrReadOnly | kAttrArchive);
  EXPECT_EQ(Record("dated").LastWriteTime, UnixMicrosToFileTime(Summer));
  EXPECT_EQ(Record("undated").Attributes, kAttrHidden);
  EXPECT_EQ(Record("undated").LastWriteTime, Fresh.LastWriteTime) << "outside the DOS range: kept";
  EXPECT_EQ(Record("unknown").Attributes, Fresh.Attributes);
  EXPECT_EQ(Record("unknown").LastWriteTime, Fresh.LastWriteTime);
}

}  // namespace
}  // namespace sfs
