/*
 * Exercises the file layer on real files in a temporary folder: opening modes, locks between two
 * handles, transfers at an offset, and path splitting. Failures come back as kInvalidHandle, -1 or
 * false, with the reason in LastOSError, while RaiseOSError turns a code into an exception. The
 * handle tests close what they open before the next step, because a handle left open could hold a
 * lock that refuses the next open.
 */
#include "platform/FileServices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/Exception.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

class FileServicesTest : public TTempDirTest {
 protected:
  int OpenRW(const std::string& Path, TFileSharing Sharing, TFileDisposition Disposition) {
    return FileOpen(Path, TFileAccess::ReadWrite, Sharing, Disposition);
  }
};

TEST_F(FileServicesTest, DispositionsAndFolders) {
  const std::string Path = FTemp.File("f");
  EXPECT_EQ(OpenRW(Path, TFileSharing::Shared, TFileDisposition::OpenExisting), kInvalidHandle);
  // Read straight after the failed open, before another call can replace the error code.
  EXPECT_EQ(LastOSError(), ENOENT);

  WriteFileBytes(Path, std::vector<uint8_t>(100, 7));
  int H = OpenRW(Path, TFileSharing::Shared, TFileDisposition::OpenExisting);
  ASSERT_NE(H, kInvalidHandle);
  EXPECT_EQ(FileSizeOf(H), 100);
  FileClose(H);

  H = OpenRW(Path, TFileSharing::Shared, TFileDisposition::CreateAlways);
  ASSERT_NE(H, kInvalidHandle);
  EXPECT_EQ(FileSizeOf(H), 0) << "creating empties an existing file";
  FileClose(H);

  // A folder is never a file, whatever the access.
  EXPECT_EQ(FileOpen(FTemp.Path(), TFileAccess::Read, TFileSharing::Shared, TFileDisposition::OpenExisting),
            kInvalidHandle);
}

TEST_F(FileServicesTest, SharingFollowsLocks) {
  const std::string Path = FTemp.File("locked");
  WriteFileBytes(Path, std::vector<uint8_t>(10, 1));
  struct Case {
    TFileSharing First, Second;
    bool SecondOpens;
  };
  const Case Cases[] = {
      {TFileSharing::Shared, TFileSharing::Shared, true},
      {TFileSharing::Shared, TFileSharing::Exclusive, false},
      {TFileSharing::Exclusive, TFileSharing::Shared, false},
      {TFileSharing::Exclusive, TFileSharing::Exclusive, false},
  };
  for (const Case& C : Cases) {
    // The trace packs both sharing modes into one number, first mode in the tens and second in the
    // units.
    SCOPED_TRACE(static_cast<int>(C.First) * 10 + static_cast<int>(C.Second));
    int A = OpenRW(Path, C.First, TFileDisposition::OpenExisting);
    ASSERT_NE(A, kInvalidHandle);
    // Both handles belong to this process, so the lock has to conflict between separate opens. A
    // lock owned by the process as a whole would let the second one through.
    int B = OpenRW(Path, C.Second, TFileDisposition::OpenExisting);
    EXPECT_EQ(B != kInvalidHandle, C.SecondOpens);
    // In the refused rows B is kInvalidHandle, so closing an invalid handle must be harmless.
    FileClose(B);
    FileClose(A);
  }
  // An exclusive holder's file is not emptied by a creator that cannot get the lock.
  int A = OpenRW(Path, TFileSharing::Exclusive, TFileDisposition::OpenExisting);
  EXPECT_EQ(OpenRW(Path, TFileSharing::Shared, TFileDisposition::CreateAlways), kInvalidHandle);
  // Still 10 bytes: the lock has to be won before the file is emptied, so truncating as part of
  // the open itself would fail here.
  EXPECT_EQ(FileSizeOnDisk(Path), 10);
  FileClose(A);
}

TEST_F(FileServicesTest, PositionalAndGatheredTransfers) {
  const std::string Path = FTemp.File("io");
  int H = OpenRW(Path, TFileSharing::Exclusive, TFileDisposition::CreateAlways);
  ASSERT_NE(H, kInvalidHandle);
  uint8_t A[3] = {1, 2, 3}, B[2] = {4, 5};
  TIoSlice Out[] = {{A, 3}, {nullptr, 0}, {B, 2}};
  // Writing 3 + 0 + 2 bytes at offset 5 of an empty file returns 5 and leaves a gap of five zeros
  // in front. The empty slice with a null pointer must be skipped without ending the transfer.
  EXPECT_EQ(FileWriteVectorAt(H, Out, 5), 5);
  EXPECT_EQ(ReadFileBytes(Path), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));

  uint8_t C[4] = {}, D[4] = {};
  TIoSlice In[] = {{C, 4}, {D, 4}};
  // The file has 10 bytes, so a read from offset 4 finds 6: four fill C and two go into D.
  EXPECT_EQ(FileReadVectorAt(H, In, 4), 6) << "short at the end of the file";
  EXPECT_EQ(std::vector<uint8_t>(C, C + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(D, D + 2), (std::vector<uint8_t>{4, 5}));
  // Offset 10 is exactly the end, which gives 0 and not the -1 of an error.
  EXPECT_EQ(FileReadAt(H, C, 4, 10), 0);
  EXPECT_EQ(FileReadAt(H, C, 4, -1), -1);
  EXPECT_EQ(FileReadAt(kInvalidHandle, C, 4, 0), -1);

  EXPECT_TRUE(FileTruncate(H, 2));
  EXPECT_EQ(FileSizeOf(H), 2);
  EXPECT_FALSE(FileTruncate(H, -1));
  EXPECT_TRUE(FileFlush(H));
  FileClose(H);

  // A read-only handle refuses writes.
  H = FileOpen(Path, TFileAccess::Read, TFileSharing::Shared, TFileDisposition::OpenExisting);
  EXPECT_EQ(FileWriteAt(H, A, 3, 0), -1);
  FileClose(H);

  EXPECT_TRUE(FileDelete(Path));
  EXPECT_FALSE(FileDelete(Path));
}

TEST(FileServicesPaths, SplitAndErrors) {
  EXPECT_EQ(ExtractFilePath("/a/b/c.sfs"), "/a/b/");
  EXPECT_EQ(ExtractFileName("/a/b/c.sfs"), "c.sfs");
  EXPECT_EQ(ExtractFilePath("c.sfs"), "");
  EXPECT_EQ(ExtractFileName("c.sfs"), "c.sfs");
  try {
    RaiseOSError(ENOSPC);
    FAIL();
  } catch (const Exception& E) {
    // rfind with position 0 tests for a prefix only, since the text after the code comes from the
    // system. ENOSPC is 28 on Linux.
    EXPECT_EQ(std::string(E.what()).rfind("System error, code 28: ", 0), 0u) << E.what();
  }
}

}  // namespace
}  // namespace sfs
