#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Locale.h"
#include "sfs/engine/DIRArray.h"
#include "sfs/engine/NameCompare.h"
#include "support/ErrorText.h"
#include "support/TimeZone.h"

namespace sfs {
namespace {

TDirRecord MakeRecord(const std::string& Name, int32_t Parent, bool Folder = false, int32_t Attributes = -1) {
  TDirRecord R;
  ClearRecord(R);
  SetRecordName(R, Name);
  R.ParentID = Parent;
  R.FirstMapPageNo = -1;
  R.IsDirectory = Folder ? 1 : 0;
  R.Attributes = Attributes >= 0 ? Attributes : (Folder ? 16 : 0);
  return R;
}

class TDIRArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { InitNameCompare(kLocaleInvariant); }
  void TearDown() override { InitNameCompareFromEnvironment(); }

  // Checks both indexes against the records: exactly the live records, in order.
  void ExpectIndexesConsistent() { ExpectIndexesConsistentFor(FDir); }
  static void ExpectIndexesConsistentFor(const TDIRArray& FDir) {
    std::vector<int32_t> Live, ByName, ByParent;
    for (int32_t I = 0; I < FDir.ItemCount(); ++I)
      if (FDir.ReadItem(I).Deleted == 0) Live.push_back(I);
    ASSERT_EQ(FDir.IndexedCount(), static_cast<int32_t>(Live.size()));
    for (int32_t P = 0; P < FDir.IndexedCount(); ++P) {
      ByName.push_back(FDir.NameIndexEntry(P));
      ByParent.push_back(FDir.ParentIndexEntry(P));
    }
    for (size_t P = 1; P < ByName.size(); ++P) {
      const TDirRecord A = FDir.ReadItem(ByName[P - 1]), B = FDir.ReadItem(ByName[P]);
      ASSERT_LE(CompareNames(RecordName(A), RecordName(B)), 0) << "name index at " << P;
      ASSERT_LE(FDir.ReadItem(ByParent[P - 1]).ParentID, FDir.ReadItem(ByParent[P]).ParentID) << "parent index at " << P;
    }
    std::sort(ByName.begin(), ByName.end());
    std::sort(ByParent.begin(), ByParent.end());
    EXPECT_EQ(ByName, Live);
    EXPECT_EQ(ByParent, Live);
  }

  TDIRArray FDir{7, 70};
};

TEST_F(TDIRArrayTest, ResolvePathTable) {
  FDir.AddItem(MakeRecord("a", -1, true));  // 0
  FDir.AddItem(MakeRecord("b", 0));         // 1
  struct TCase {
    std::string Path;
    int32_t Start, Expected;
  };
  const TCase Cases[] = {
      {"a/b", -1, 1},   {"/a/b", -1, 1}, {"/a/b", 0, 1},  {"/a/b", 1, 1},  {"b", 0, 1},
      {"b", -1, -3},    {"a//b", -1, -2}, {"x", -1, -2},  {"a/../a", -1, 0}, {"../a", -1, 0},
      {"a/", -1, 0},    {"/", 0, -1},     {"", -1, -2},   {"a", -2, -2},   {"a", 2, -2},
      {"A/B", -1, 1},   {"..", 0, -1},    {"b/..", 0, 0}, {"b/", 0, 1},    {".", -1, -2},
      {"a/b//", -1, -2}, {"//a", -1, -2}, {"a/x", -1, -2}, {"a/a", -1, -3}, {"b/c", 0, -2},
      {"/", -1, -1},
  };
  for (const TCase& C : Cases) {
    for (char Sep : {'/', '\\'}) {
      std::string Path = C.Path;
      std::replace(Path.begin(), Path.end(), '/', Sep);
      EXPECT_EQ(FDir.ResolvePath(Path, C.Start), C.Expected) << '"' << Path << "\" from " << C.Start;
    }
  }
  // Components are cut to 259 characters, as stored names are.
  FDir.AddItem(MakeRecord(std::string(300, 'L'), -1));
  EXPECT_EQ(FDir.ResolvePath(std::string(259, 'l') + "zzz", -1), 2);
}

// A lookup remembers the folder before its last name; the next lookup in
// that folder starts there. Every change must make it look again.
TEST_F(TDIRArrayTest, RepeatedLookupsInOneFolderFollowChanges) {
  FDir.AddItem(MakeRecord("a", -1, true));  // 0
  FDir.AddItem(MakeRecord("b", 0, true));   // 1
  FDir.AddItem(MakeRecord("f", 1));         // 2
  FDir.AddItem(MakeRecord("b", -1, true));  // 3: another b, in the root
  FDir.AddItem(MakeRecord("f", 3));         // 4
  EXPECT_EQ(FDir.ResolvePath("a/b/f", -1), 2);
  EXPECT_EQ(FDir.ResolvePath("a/b/g", -1), -2);
  EXPECT_EQ(FDir.ResolvePath("a/b/f", 0), -3);  // same text, other start: no a in a
  EXPECT_EQ(FDir.ResolvePath("b/f", 0), 2);
  EXPECT_EQ(FDir.ResolvePath("b/f", -1), 4);
  EXPECT_EQ(FDir.ResolvePath("a/b/f", -1), 2);
  // Moving folder b out of a: the same text no longer reaches it.
  TDirRecord Moved = FDir.ReadItem(1);
  Moved.ParentID = 3;
  FDir.UpdateItem(Moved, 1);
  EXPECT_EQ(FDir.ResolvePath("a/b/f", -1), -3);
  EXPECT_EQ(FDir.ResolvePath("b/b/f", -1), 2);
  FDir.AddItem(MakeRecord("g", 1));  // 5
  EXPECT_EQ(FDir.ResolvePath("b/b/g", -1), 5);
  TDirRecord Gone = FDir.ReadItem(1);
  Gone.Deleted = 1;
  FDir.UpdateItem(Gone, 1);
  EXPECT_EQ(FDir.ResolvePath("b/b/g", -1), -3);
}

TEST_F(TDIRArrayTest, EquallyNamedFoldersUnderDifferentParents) {
  FDir.AddItem(MakeRecord("p", -1, true));  // 0
  FDir.AddItem(MakeRecord("q", -1, true));  // 1
  FDir.AddItem(MakeRecord("x", 1, true));   // 2
  FDir.AddItem(MakeRecord("X", 0, true));   // 3
  FDir.AddItem(MakeRecord("x", -1, true));  // 4
  EXPECT_EQ(FDir.ResolvePath("p/x", -1), 3);
  EXPECT_EQ(FDir.ResolvePath("q/x", -1), 2);
  EXPECT_EQ(FDir.ResolvePath("x", 0), 3);
  EXPECT_EQ(FDir.ResolvePath("x", 1), 2);
  EXPECT_EQ(FDir.ResolvePath("x", -1), 4);
  EXPECT_EQ(FDir.ResolvePath("x", 2), -3);
  EXPECT_EQ(FDir.BuildPath(3), "\\p\\X");
  ExpectIndexesConsistent();
}

TEST_F(TDIRArrayTest, DeletingAndRevivingThroughUpdateItem) {
  FDir.AddItem(MakeRecord("a", -1, true));  // 0
  FDir.AddItem(MakeRecord("b", 0));         // 1
  FDir.AddItem(MakeRecord("c", 0));         // 2
  TDirRecord B = FDir.ReadItem(1);
  B.Deleted = 1;
  FDir.UpdateItem(B, 1);
  EXPECT_EQ(FDir.ItemCount(), 3);
  EXPECT_EQ(FDir.IndexedCount(), 2);
  EXPECT_EQ(FDir.ResolvePath("a/b", -1), -2);
  EXPECT_EQ(FDir.ReadItem(1).Deleted, 1);
  ExpectIndexesConsistent();

  FDir.UpdateItem(B, 1);  // deleted stays deleted
  EXPECT_EQ(FDir.IndexedCount(), 2);

  TDirRecord Revived = MakeRecord("d", -1);
  FDir.UpdateItem(Revived, 1);
  EXPECT_EQ(FDir.IndexedCount(), 3);
  EXPECT_EQ(FDir.ResolvePath("d", -1), 1);
  EXPECT_EQ(FDir.ResolvePath("a/b", -1), -2);
  ExpectIndexesConsistent();

  // A rename and a move re-sort the entry.
  TDirRecord Moved = MakeRecord("aa", 0);
  FDir.UpdateItem(Moved, 2);
  EXPECT_EQ(FDir.ResolvePath("a/c", -1), -2);
  EXPECT_EQ(FDir.ResolvePath("a/aa", -1), 2);
  ExpectIndexesConsistent();

  // A deleted record added as such is stored but not indexed.
  TDirRecord Gone = MakeRecord("e", -1);
  Gone.Deleted = 1;
  FDir.AddItem(Gone);
  EXPECT_EQ(FDir.ItemCount(), 4);
  EXPECT_EQ(FDir.ResolvePath("e", -1), -2);
  ExpectIndexesConsistent();
}

TEST_F(TDIRArrayTest, IndexesStayConsistentUnderManyChanges) {
  // Enough records to split the index blocks several times.
  std::mt19937 Rng(12345);
  const char* Names[] = {"alpha", "Beta", "gamma", "DELTA", "\xE9t\xE9", "ETE", "zulu", "a b", "ab"};
  for (int I = 0; I < 3000; ++I) {
    const int32_t Parent = static_cast<int32_t>(Rng() % 50) - 1;
    TDirRecord R = MakeRecord(std::string(Names[Rng() % 9]) + std::to_string(Rng() % 400), Parent);
    R.Deleted = Rng() % 10 == 0;
    FDir.AddItem(R);
  }
  for (int I = 0; I < 6000; ++I) {
    const int32_t N = static_cast<int32_t>(Rng() % static_cast<uint32_t>(FDir.ItemCount()));
    TDirRecord R = FDir.ReadItem(N);
    switch (Rng() % 4) {
      case 0: R.Deleted = R.Deleted ? 0 : 1; break;
      case 1: SetRecordName(R, std::string(Names[Rng() % 9]) + std::to_string(Rng() % 400)); break;
      case 2: R.ParentID = static_cast<int32_t>(Rng() % 50) - 1; break;
      default: R.Size += 1; break;
    }
    FDir.UpdateItem(R, N);
  }
  ExpectIndexesConsistent();
  // Every live record resolves from its parent to itself or to an equally
  // named record of the same folder with a lower number.
  for (int32_t N = 0; N < FDir.ItemCount(); ++N) {
    const TDirRecord R = FDir.ReadItem(N);
    if (R.Deleted || R.ParentID >= FDir.ItemCount()) continue;
    const int32_t Found = FDir.ResolvePath(RecordName(R), R.ParentID);
    ASSERT_GE(Found, 0);
    ASSERT_LE(Found, N);
    const TDirRecord F = FDir.ReadItem(Found);
    ASSERT_EQ(F.ParentID, R.ParentID);
    ASSERT_EQ(CompareNames(RecordName(F), RecordName(R)), 0);
  }
}

TEST_F(TDIRArrayTest, FindPositionSearchesEitherIndex) {
  TDirRecord Key = MakeRecord("m", 5);
  EXPECT_EQ(FDir.FindPosition(Key, true, true, false), 0);
  EXPECT_EQ(FDir.FindPosition(Key, true, false, true), -1);
  for (const char* Name : {"k", "m", "M", "o"}) FDir.AddItem(MakeRecord(Name, 3));
  FDir.AddItem(MakeRecord("z", 5));
  FDir.AddItem(MakeRecord("y", 7));
  EXPECT_EQ(FDir.FindPosition(Key, true, false, true), 1);   // first of the m/M run
  EXPECT_EQ(FDir.FindPosition(Key, true, true, false), 1);
  EXPECT_EQ(FDir.FindPosition(MakeRecord("n", 0), true, false, false), -1);
  EXPECT_EQ(FDir.FindPosition(MakeRecord("n", 0), true, true, false), 3);
  EXPECT_EQ(FDir.FindPosition(Key, false, false, true), 4);  // parent 5
  EXPECT_EQ(FDir.FindPosition(MakeRecord("", 4), false, true, false), 4);
  EXPECT_EQ(FDir.FindPosition(MakeRecord("", 9), false, true, false), 6);
  EXPECT_EQ(FDir.FindPosition(MakeRecord("", 9), false, false, false), -1);
}

TEST_F(TDIRArrayTest, SetSizeGrowthAndErrors) {
  FDir.AddItem(MakeRecord("a", -1));
  FDir.SetSize(15);
  FDir.SetSize(20);
  EXPECT_EQ(FDir.ItemCount(), 20);
  EXPECT_EQ(FDir.ResolvePath("a", -1), 0);  // the record and its index survive growth
  EXPECT_EQ(FDir.ReadItem(19).ParentID, 0);  // new records read as zero
  EXPECT_EQ(ErrorText([&] { FDir.SetSize(3); }),
            "TDIRArray.SetSize - newSize < itemCount error.  newSize = 3 itemCount = 20");
  EXPECT_EQ(ErrorText([&] { FDir.ReadItem(20); }), "TDIRArray.ReadItem - invalid itemNo = 20");
  EXPECT_EQ(ErrorText([&] { FDir.ReadItem(-1); }), "TDIRArray.ReadItem - invalid itemNo = -1");
  EXPECT_EQ(ErrorText([&] { FDir.UpdateItem(MakeRecord("a", -1), -1); }),
            "TDIRArray.UpdateItem - invalid itemNo = -1");
  // Records made by SetSize are live but were never indexed.
  EXPECT_EQ(ErrorText([&] { FDir.UpdateItem(MakeRecord("a", -1), 19); }),
            "TDIRArray.UpdateItem - old name position not found. Position = 19, ItemCount = 20, FileName = \"\"");

  TSearchRec Rec;
  EXPECT_EQ(FDir.FindFirst("a", 0, -1, Rec), 0);
  FDir.SetSize(0);
  EXPECT_EQ(FDir.ItemCount(), 0);
  EXPECT_EQ(FDir.IndexedCount(), 0);
  EXPECT_EQ(FDir.Capacity(), 0);
  EXPECT_EQ(FDir.FindHandleCount(), 0);
  EXPECT_EQ(FDir.ResolvePath("a", -1), -2);
  FDir.AddItem(MakeRecord("b", -1));
  EXPECT_EQ(FDir.ResolvePath("b", -1), 0);
}

TEST_F(TDIRArrayTest, OldNameQuotedWithDoubledQuotes) {
  FDir.AddItem(MakeRecord("ok", -1));
  FDir.SetSize(2);
  TDirRecord R = FDir.ReadItem(1);
  SetRecordName(R, "say \"hi\"");
  // Record 1 was made by SetSize and never indexed. The first update stores
  // the new record before it fails, so the second one reports the new name.
  EXPECT_EQ(ErrorText([&] { FDir.UpdateItem(R, 1); }),
            "TDIRArray.UpdateItem - old name position not found. Position = 1, ItemCount = 2, FileName = \"\"");
  EXPECT_EQ(ErrorText([&] { FDir.UpdateItem(R, 1); }),
            "TDIRArray.UpdateItem - old name position not found. Position = 1, ItemCount = 2, "
            "FileName = \"say \"\"hi\"\"\"");
}

TEST_F(TDIRArrayTest, BuildPathCases) {
  FDir.AddItem(MakeRecord("a", -1, true));                 // 0
  FDir.AddItem(MakeRecord("b", 0));                        // 1
  FDir.AddItem(MakeRecord(std::string(259, 'n'), -1));     // 2
  FDir.AddItem(MakeRecord("self", 3, true));               // 3: its own parent
  FDir.AddItem(MakeRecord("c1", 5, true));                 // 4: a cycle 4 -> 5 -> 4
  FDir.AddItem(MakeRecord("c2", 4, true));                 // 5
  FDir.AddItem(MakeRecord("lost", 99));                    // 6: parent outside the array
  FDir.AddItem(MakeRecord("in", 4));                       // 7: below the cycle
  EXPECT_EQ(FDir.BuildPath(1), "\\a\\b");
  EXPECT_EQ(FDir.BuildPath(0), "\\a");
  EXPECT_EQ(FDir.BuildPath(-1), "\\");
  EXPECT_EQ(FDir.BuildPath(8), "\\");
  EXPECT_EQ(FDir.BuildPath(2), "\\" + std::string(255, 'n'));
  EXPECT_EQ(FDir.BuildPath(3), "\\self");
  EXPECT_EQ(FDir.BuildPath(4), "\\c2\\c1");
  EXPECT_EQ(FDir.BuildPath(7), "\\c2\\c1\\in");
  EXPECT_EQ(FDir.BuildPath(6), "\\lost");
  // ".." never leaves the array either.
  EXPECT_EQ(FDir.ResolvePath("..", 6), -1);
  EXPECT_EQ(FDir.ResolvePath("../../..", 7), 4);
}

TEST_F(TDIRArrayTest, FindFirstFillsTheSearchRecord) {
  TTimeZone Zone("EST5");
  FDir.AddItem(MakeRecord("docs", -1, true));          // 0
  TDirRecord F = MakeRecord("Read.TXT", 0, false, 32);  // 1
  F.Size = 0x123456789;
  F.CreationTime = 1;
  F.LastAccessTime = 2;
  F.LastWriteTime = 1262401446LL * 10000000 + 116444736000000000LL + 5 * 3600LL * 10000000;
  FDir.AddItem(F);
  FDir.AddItem(MakeRecord("hidden.txt", 0, false, 2));  // 2
  FDir.AddItem(MakeRecord("other.dat", 0));             // 3

  TSearchRec Rec;
  ASSERT_EQ(FDir.FindFirst("docs\\*.txt", 0, -1, Rec), 0);
  EXPECT_EQ(Rec.Name, "Read.TXT");
  EXPECT_EQ(Rec.Attr, 32);
  EXPECT_EQ(Rec.Size, 0x123456789);
  EXPECT_EQ(Rec.ExcludeAttr, 0x1E);
  EXPECT_EQ(static_cast<uint32_t>(Rec.Time), 0x3C221883u);  // 2010-01-02 03:04:06 local
  EXPECT_EQ(Rec.FindData.FileAttributes, 32u);
  EXPECT_EQ(Rec.FindData.FileSizeHigh, 1u);
  EXPECT_EQ(Rec.FindData.FileSizeLow, 0x23456789u);
  EXPECT_EQ(Rec.FindData.CreationTime, 1);
  EXPECT_EQ(Rec.FindData.LastAccessTime, 2);
  EXPECT_EQ(std::string(Rec.FindData.FileName.data()), "Read.TXT");
  EXPECT_EQ(Rec.FindHandle, 0);

  TSearchRec Second;
  EXPECT_EQ(FDir.FindFirst("hidden.txt", 2, 0, Second), 0);  // hidden asked for
  EXPECT_EQ(Second.Name, "hidden.txt");
  EXPECT_EQ(Second.FindHandle, 1);
  FDir.FindClose(Rec);
  EXPECT_EQ(Rec.FindHandle, -1);
  FDir.FindClose(Rec);  // a second close is harmless
  TSearchRec Third;
  EXPECT_EQ(FDir.FindFirst("nothing", 0, 0, Third), -5);
  EXPECT_EQ(Third.FindHandle, 0);  // the freed slot is taken again
  EXPECT_EQ(FDir.FindHandleCount(), 2);
  FDir.FindClose(Second);
  FDir.FindClose(Third);
}

TEST_F(TDIRArrayTest, FindFirstResultCodesAndPaths) {
  FDir.AddItem(MakeRecord("docs", -1, true));            // 0
  FDir.AddItem(MakeRecord("secret", 0, true, 16 | 2));   // 1: hidden folder
  FDir.AddItem(MakeRecord("sub", 0, true));              // 2
  FDir.AddItem(MakeRecord("file", 0));                   // 3
  struct TCase {
    std::string Path;
    int32_t Attributes, Folder, Result;
    std::string Name;
  };
  const TCase Cases[] = {
      {"docs\\secret", 16, -1, -5, ""},   // hidden bit excluded
      {"docs\\secret", 18, -1, 0, "secret"},
      {"docs\\sub", 16, -1, 0, "sub"},
      {"docs\\sub", 0, -1, -5, ""},       // directory bit excluded
      {"docs\\file", 0, -1, 0, "file"},
      {"docs", 16, -1, 0, "docs"},
      {"docs\\", 16, -1, 0, "docs"},      // trailing separator ignored
      {"docs/", 16, 0, -5, ""},           // looked up in folder 0
      {"\\docs", 16, 0, 0, "docs"},       // leading separator: the root
      {"sub", 16, 0, 0, "sub"},
      {"s*", 16, 0, 0, "sub"},
      {"nowhere\\x", 16, -1, -2, ""},
      {"a//x", 16, -1, -2, ""},
      {"*", 16, 3, -5, ""},               // a file has no children
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    TSearchRec Rec;
    EXPECT_EQ(FDir.FindFirst(C.Path, C.Attributes, C.Folder, Rec), C.Result);
    if (C.Result == 0) {
      EXPECT_EQ(Rec.Name, C.Name);
    }
    EXPECT_GE(Rec.FindHandle, 0);
    FDir.FindClose(Rec);
  }
  EXPECT_EQ(FDir.FindHandleCount(), 1);
}

// Opening a container loads every record unindexed and sorts the indexes
// once; the result must be what adding the records one by one gives, in
// both name orders and with deleted records among them.
TEST_F(TDIRArrayTest, BulkLoadBuildsTheSameIndexesAsAddingOneByOne) {
  std::mt19937 Rng(11);
  const char* Names[] = {"a", "A", "b", "readme.txt", "README.TXT", "i", "I", "\xFD", "\xDD", "x.dat", "zeta"};
  std::vector<TDirRecord> Records;
  for (int32_t I = 0; I < 3000; ++I) {
    const int32_t Parent = I < 20 ? -1 : static_cast<int32_t>(Rng() % 20);
    TDirRecord R = MakeRecord(std::string(Names[Rng() % std::size(Names)]) + std::to_string(Rng() % 7), Parent, I < 20);
    R.Deleted = Rng() % 9 == 0 ? 1 : 0;
    Records.push_back(R);
  }
  Records.push_back(MakeRecord("self", 3000));  // a parent beyond the array
  Records.push_back(MakeRecord("low", -7));
  for (const int32_t Locale : {kLocaleInvariant, kLocaleTurkish}) {
    SCOPED_TRACE(Locale);
    InitNameCompare(Locale);
    TDIRArray OneByOne(7, 70);
    for (const TDirRecord& R : Records) OneByOne.AddItem(R);
    TDIRArray Bulk(7, 70);
    Bulk.Reserve(static_cast<int32_t>(Records.size()));
    for (const TDirRecord& R : Records) Bulk.AppendUnindexed(R);
    EXPECT_EQ(Bulk.IndexedCount(), 0);
    Bulk.RebuildIndexes();
    ASSERT_EQ(Bulk.IndexedCount(), OneByOne.IndexedCount());
    ASSERT_EQ(Bulk.ItemCount(), OneByOne.ItemCount());
    // Records keep their numbers across the storage's chunk boundaries.
    for (int32_t I = 0; I < Bulk.ItemCount(); ++I) {
      const TDirRecord R = Bulk.ReadItem(I);
      ASSERT_EQ(RecordName(R), RecordName(Records[static_cast<size_t>(I)])) << I;
      ASSERT_EQ(R.ParentID, Records[static_cast<size_t>(I)].ParentID) << I;
    }
    for (int32_t P = 0; P < Bulk.IndexedCount(); ++P) {
      ASSERT_EQ(Bulk.NameIndexEntry(P), OneByOne.NameIndexEntry(P)) << "name index at " << P;
      ASSERT_EQ(Bulk.ParentIndexEntry(P), OneByOne.ParentIndexEntry(P)) << "parent index at " << P;
    }
    // Still a working array: lookups, and changes that repair the indexes.
    for (int32_t I = 0; I < 300; ++I) {
      const std::string Name(RecordName(Records[static_cast<size_t>(I)]));
      const int32_t Parent = Records[static_cast<size_t>(I)].ParentID;
      ASSERT_EQ(Bulk.ResolvePath(Name, Parent), OneByOne.ResolvePath(Name, Parent)) << Name;
    }
    TDirRecord Revived = Records[5];
    Revived.Deleted = 0;
    SetRecordName(Revived, "revived");
    Bulk.UpdateItem(Revived, 5);
    EXPECT_EQ(Bulk.ResolvePath("revived", -1), 5);
  }
}

// Until a lookup needs the name index, path lookups scan the records; both
// ways must give the same record or the same -2 / -3.
TEST_F(TDIRArrayTest, LookupsBeforeTheIndexExistsAgreeWithIt) {
  std::mt19937 Rng(5);
  const char* Names[] = {"a", "A", "b", "i", "I", "x.dat", "zeta"};
  std::vector<TDirRecord> Records;
  for (int32_t I = 0; I < 400; ++I) {
    const int32_t Parent = I < 10 ? -1 : static_cast<int32_t>(Rng() % 10);
    TDirRecord R = MakeRecord(std::string(Names[Rng() % std::size(Names)]) + std::to_string(Rng() % 5), Parent, I < 10);
    R.Deleted = Rng() % 7 == 0 ? 1 : 0;
    Records.push_back(R);
  }
  TDIRArray Indexed(7, 70);
  for (const TDirRecord& R : Records) Indexed.AddItem(R);
  std::vector<std::pair<std::string, int32_t>> Lookups = {{"nothing", -1}, {"a0/..", -1}, {"../b1", 3}};
  for (int32_t I = 0; I < 120; ++I) {
    const TDirRecord& R = Records[Rng() % Records.size()];
    const TDirRecord& Folder = Records[Rng() % 10];
    Lookups.emplace_back(std::string(RecordName(R)), R.ParentID);
    Lookups.emplace_back(std::string(RecordName(Folder)) + "/" + std::string(RecordName(R)), -1);
  }
  for (const auto& [Path, Start] : Lookups) {
    TDIRArray Bulk(7, 70);
    for (const TDirRecord& R : Records) Bulk.AppendUnindexed(R);
    Bulk.RebuildIndexes();
    ASSERT_EQ(Bulk.ResolvePath(Path, Start), Indexed.ResolvePath(Path, Start)) << Path << " from " << Start;
  }
  // Past the scans allowed, the indexes are built and lookups go on agreeing.
  // A hash built under one name order is not used under another.
  TDIRArray Kept(7, 70);
  for (const TDirRecord& R : Records) Kept.AddItem(R);
  for (const int32_t Locale : {kLocaleInvariant, kLocaleTurkish}) {
    InitNameCompare(Locale);
    TDIRArray Bulk(7, 70);
    for (const TDirRecord& R : Records) Bulk.AppendUnindexed(R);
    Bulk.RebuildIndexes();
    TDIRArray Fresh(7, 70);
    for (const TDirRecord& R : Records) Fresh.AddItem(R);
    for (const auto& [Path, Start] : Lookups) {
      const int32_t Want = Fresh.ResolvePath(Path, Start);
      ASSERT_EQ(Bulk.ResolvePath(Path, Start), Want) << Path << " from " << Start;
      if (Want >= 0) {
        ASSERT_EQ(Kept.ResolvePath(Path, Start), Want) << Path << " from " << Start;
      }
    }
  }
}

// Records are held compactly; every stored byte must still come back, also
// for records with reserved bytes, a password record, bytes after the name's
// zero or no zero at all, and across renames that move names around.
TEST_F(TDIRArrayTest, RecordsComeBackByteForByte) {
  auto Stored = [](const TDirRecord& R) {
    std::array<uint8_t, kDirRecordSize> B;
    EncodeDirRecord(R, B);
    return B;
  };
  std::vector<std::array<uint8_t, kDirRecordSize>> Cases;
  TDirRecord Plain = MakeRecord("plain.txt", -1);
  Plain.Size = 0x123456789AB;
  Plain.CreationTime = 1;
  Plain.LastWriteTime = -2;
  Plain.LastAccessTime = 3;
  Plain.FirstMapPageNo = 77;
  Cases.push_back(Stored(Plain));
  for (const size_t Offset : {kDirReserved44Offset + 3, kDirPasswordRecordOffset + 100, kDirReserved223Offset,
                              kDirNameOffset + 200, kDirReserved484Offset + 27}) {
    auto B = Stored(Plain);
    B[Offset] = 0x5A;
    Cases.push_back(B);
  }
  auto Unterminated = Stored(Plain);
  std::fill_n(Unterminated.begin() + kDirNameOffset, kDirNameSize, 'n');
  Cases.push_back(Unterminated);

  TDIRArray Dir(7, 70);
  for (const auto& B : Cases) Dir.AppendStored(B);
  Dir.RebuildIndexes();
  for (size_t I = 0; I < Cases.size(); ++I) EXPECT_EQ(Stored(Dir.ReadItem(static_cast<int32_t>(I))), Cases[I]) << I;

  // Renames, longer and shorter, many times over: enough to make the name
  // store drop what the old names left behind.
  std::vector<std::array<uint8_t, kDirRecordSize>> Now = Cases;
  std::mt19937 Rng(3);
  for (int32_t Round = 0; Round < 2000; ++Round) {
    const auto N = static_cast<int32_t>(Rng() % Cases.size());
    TDirRecord R = Dir.ReadItem(N);
    SetRecordName(R, std::string(1 + Rng() % 250, static_cast<char>('a' + Rng() % 26)) + std::to_string(Round));
    if (Round % 3 == 0) R.PasswordRecord[5] = static_cast<uint8_t>(Round);  // whole form on, or changed
    if (Round % 5 == 0) R.PasswordRecord.fill(0);                           // and off again
    Dir.UpdateItem(R, N);
    Now[static_cast<size_t>(N)] = Stored(R);
  }
  for (size_t I = 0; I < Now.size(); ++I) EXPECT_EQ(Stored(Dir.ReadItem(static_cast<int32_t>(I))), Now[I]) << I;
  ExpectIndexesConsistentFor(Dir);
}

}  // namespace
}  // namespace sfs
