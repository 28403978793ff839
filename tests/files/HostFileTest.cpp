/*
 * Checks a disk-backed and a memory-backed file through the same calls, and the copying of one
 * file into another. Failures arrive on two channels that the tests keep apart: Read, Write and
 * Seek answer with -1 or a short count, while WriteBuffer, ReadBuffer, SetSize and CopyFrom raise,
 * and ErrorText turns what was raised into a string to compare. Disk results are also checked
 * against the file itself, past the object under test.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/Exception.h"
#include "sfs/files/SFSDiskFile.h"
#include "sfs/files/SFSMemoryFile.h"
#include "support/ErrorText.h"
#include "support/FaultyFile.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

std::vector<uint8_t> Ramp(size_t N, uint8_t Start = 0) {
  std::vector<uint8_t> V(N);
  std::iota(V.begin(), V.end(), Start);
  return V;
}

class DiskFileTest : public TTempDirTest {};

TEST_F(DiskFileTest, OpenDispositions) {
  const std::string Path = FTemp.File("d");
  TSFSDiskFile F(Path, false, false);
  EXPECT_FALSE(F.Open(false)) << "a missing file is not created";
  EXPECT_EQ(F.Handle(), kInvalidHandle);
  EXPECT_FALSE(PathExists(Path));

  WriteFileBytes(Path, Ramp(50));
  ASSERT_TRUE(F.Open(false));
  EXPECT_EQ(F.GetSize(), 50);
  F.Close();
  EXPECT_EQ(F.Handle(), kInvalidHandle);
  ASSERT_TRUE(F.Open(true));
  EXPECT_EQ(F.GetSize(), 0) << "creating empties an existing file";
}

TEST_F(DiskFileTest, TransfersSeekAndZeroCountTruncation) {
  TSFSDiskFile F(FTemp.File("d"), false, false);
  ASSERT_TRUE(F.Open(true));
  std::vector<uint8_t> Data = Ramp(100);
  EXPECT_EQ(F.Write(Data.data(), 100), 100);
  EXPECT_EQ(F.GetPosition(), 100);

  struct SeekCase {
    int64_t Offset;
    uint16_t Origin;
    int64_t Expected;
  };
  // The file holds 100 bytes and each row starts at 0, or at 10 for soCurrent, so 5 from there
  // gives 15 and -1 from the end gives 99. A target before the beginning and the origin 7 give -1
  // instead of raising.
  const SeekCase Seeks[] = {{10, soBeginning, 10}, {5, soCurrent, 15},  {-1, soEnd, 99},
                            {-100, soEnd, 0},     {-1, soBeginning, -1}, {1, 7, -1}};
  for (const SeekCase& C : Seeks) {
    F.SetPosition(0);
    if (C.Origin == soCurrent) F.SetPosition(10);
    EXPECT_EQ(F.Seek(C.Offset, C.Origin), C.Expected) << C.Offset << "/" << C.Origin;
  }

  std::vector<uint8_t> In(20);
  F.SetPosition(90);
  EXPECT_EQ(F.Read(In.data(), 20), 10) << "short at the end";
  EXPECT_EQ(In[0], 90);

  // Write of 0 bytes cuts the file at the current position.
  F.SetPosition(40);
  EXPECT_EQ(F.Write(Data.data(), 0), 0);
  EXPECT_EQ(F.GetSize(), 40);
  F.Close();
  EXPECT_EQ(ReadFileBytes(FTemp.File("d")), Ramp(40));
  EXPECT_EQ(F.Read(In.data(), 1), -1) << "a closed file fails";
  EXPECT_EQ(F.Seek(0, soBeginning), -1);
}

TEST_F(DiskFileTest, GetSizeKeepsThePositionBeyondTwoGiB) {
  TSFSDiskFile F(FTemp.File("big"), false, false);
  ASSERT_TRUE(F.Open(true));
  // 3 GiB is 3221225472, above the signed 32-bit limit of 2147483647, so a size or position cut to
  // 32 bits would show.
  const int64_t Big = 3LL << 30;  // sparse
  F.SetSize(Big);
  EXPECT_EQ(F.GetPosition(), Big);
  F.SetPosition(Big - 7);
  EXPECT_EQ(F.GetSize(), Big);
  EXPECT_EQ(F.GetPosition(), Big - 7);
  uint8_t B = 0x5A;
  EXPECT_EQ(F.Write(&B, 1), 1);
  F.SetPosition(Big - 7);
  B = 0;
  EXPECT_EQ(F.Read(&B, 1), 1);
  EXPECT_EQ(B, 0x5A);
}

TEST_F(DiskFileTest, ModeChangesReopenAtThePosition) {
  const std::string Path = FTemp.File("d");
  TSFSDiskFile F(Path, false, false);
  ASSERT_TRUE(F.Open(true));
  std::vector<uint8_t> Data = Ramp(30);
  F.WriteBuffer(Data.data(), 30);
  // 12 is neither the start nor the end, so a mode change that lost the position would show.
  F.SetPosition(12);

  F.SetReadOnly(true);
  EXPECT_EQ(F.GetPosition(), 12);
  EXPECT_EQ(F.Write(Data.data(), 1), -1) << "read-only after the reopen";
  EXPECT_EQ(ErrorText([&] { F.WriteBuffer(Data.data(), 1); }),
            "TSFSAbstractFile.WriteBuffer - Stream write error");
  // rfind with position 0 tests for a prefix; the code and text after it depend on the platform.
  EXPECT_EQ(ErrorText([&] { F.SetSize(3); }).rfind("System error, code ", 0), 0u);
  EXPECT_EQ(FileSizeOnDisk(Path), 30);

  F.SetPosition(12);
  F.SetExclusive(true);
  EXPECT_EQ(F.GetPosition(), 12);
  TSFSDiskFile Other(Path, true, false);
  EXPECT_FALSE(Other.Open(false)) << "the exclusive holder keeps others out";
  F.SetExclusive(false);
  EXPECT_TRUE(Other.Open(false));
}

TEST(MemoryFile, BehavesAsAFileButOnlyCreates) {
  TSFSMemoryFile F("/nowhere/m", false, false);
  EXPECT_EQ(ErrorText([&] { F.Open(false); }),
            "TSFSMemoryFile.Open - File cannot be open, only creation is available.");
  EXPECT_EQ(F.Read(nullptr, 1), -1) << "closed";
  ASSERT_TRUE(F.Open(true));
  std::vector<uint8_t> Data = Ramp(10);
  EXPECT_EQ(F.Write(Data.data(), 10), 10);
  F.SetPosition(4);
  // The same call on a disk file would cut it to 4 bytes.
  EXPECT_EQ(F.Write(Data.data(), 0), 0);
  EXPECT_EQ(F.GetSize(), 10) << "a zero-count write changes nothing";
  EXPECT_EQ(F.GetPosition(), 4);
  F.SetSize(6);
  EXPECT_EQ(F.GetSize(), 6);
  std::vector<uint8_t> In(10);
  F.SetPosition(0);
  // ReadBuffer delivers the full count or raises: 7 bytes are asked for and 6 are there.
  EXPECT_EQ(ErrorText([&] { F.ReadBuffer(In.data(), 7); }), "TSFSAbstractFile.ReadBuffer - Stream read error");
  EXPECT_EQ(F.Seek(-1, soBeginning), -1);
  EXPECT_EQ(F.Seek(kMaxMemoryFileSize + 1, soBeginning), -1);
  EXPECT_EQ(ErrorText([&] { F.SetSize(kMaxMemoryFileSize + 1); }), kMemorySetSizeError);
  F.Close();
  EXPECT_EQ(F.Stream(), nullptr);
}

TEST(CopyFrom, ChunksAndWholeSource) {
  struct Case {
    int64_t Size;
    int64_t Count;  // 0: whole source
    int ExpectedReads;
  };
  // Copying goes in chunks of 61440 bytes, one read and one write each: 61441 takes 61440 + 1, and
  // 130000 takes 61440 + 61440 + 7120.
  const Case Cases[] = {{61441, 61441, 2}, {61440, 61440, 1}, {100, 0, 1}, {130000, 0, 3}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Size);
    auto SourcePlan = std::make_shared<TFaultPlan>();
    auto TargetPlan = std::make_shared<TFaultPlan>();
    TFaultyFile Source(std::make_unique<TSFSMemoryFile>("s", false, false), SourcePlan);
    TFaultyFile Target(std::make_unique<TSFSMemoryFile>("t", false, false), TargetPlan);
    ASSERT_TRUE(Source.Open(true));
    ASSERT_TRUE(Target.Open(true));
    std::vector<uint8_t> Data(static_cast<size_t>(C.Size));
    // 61440 is a multiple of 256, so I * 7 alone would start each chunk with the same bytes and
    // hide a chunk copied twice; I / 251 makes them differ.
    for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 7 + I / 251);
    Source.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    Source.SetPosition(C.Count == 0 ? 33 : 0);  // count 0 starts from the beginning anyway
    // Drops what the setup has counted, so that the plans hold the calls of CopyFrom alone.
    SourcePlan->Calls = TargetPlan->Calls = 0;

    EXPECT_EQ(Target.CopyFrom(Source, C.Count), C.Size);
    EXPECT_EQ(SourcePlan->Calls, C.ExpectedReads);
    EXPECT_EQ(TargetPlan->Calls, C.ExpectedReads);
    auto* Stream = static_cast<TSFSMemoryFile&>(Target.Target()).Stream();
    EXPECT_EQ(Stream->Bytes(), Data);
  }
}

TEST(CopyFrom, ShortSourceRaises) {
  TSFSMemoryFile Source("s", false, false), Target("t", false, false);
  ASSERT_TRUE(Source.Open(true));
  ASSERT_TRUE(Target.Open(true));
  std::vector<uint8_t> Data = Ramp(10);
  Source.WriteBuffer(Data.data(), 10);
  Source.SetPosition(0);
  // The source runs out one byte early, so the error is the one for reading, although the call was
  // made on Target.
  EXPECT_EQ(ErrorText([&] { Target.CopyFrom(Source, 11); }), "TSFSAbstractFile.ReadBuffer - Stream read error");
}

}  // namespace
}  // namespace sfs
