/*
 * Pins down the directory record: its 512 stored bytes, its fixed-size name field, its time
 * stamps, and the path and mask helpers that go with it. The codec is checked in both directions,
 * first against hand-written bytes and then by decoding and encoding again. The time tests set the
 * clock and the time zone themselves, so the expected values are constants. MatchesMask is checked
 * by a table of cases and then against MaskOracle, a slow recursive matcher, on strings produced
 * by AllStrings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sfs/engine/DirRecord.h"
#include "support/TimeZone.h"

namespace sfs {
namespace {

// Each multi-byte number has distinct bytes or a negative value, so a swapped offset, a wrong byte
// order or a lost sign changes the expected array.
TEST(DirRecord, StoredBytesFollowTheLayout) {
  TDirRecord R;
  R.FirstMapPageNo = -1;
  R.Size = 0x0102030405060708;
  R.CreationTime = 0x1112131415161718;
  R.LastWriteTime = 0x2122232425262728;
  R.LastAccessTime = -2;
  R.Attributes = 0x30;
  R.ParentID = 0x41424344;
  R.Reserved44 = {0xA1, 0xA2, 0xA3, 0xA4};
  // The bytes count up from 1, which pins both ends of the field: offset 48 holds 1 and offset 48
  // + 171 = 219 holds 172.
  for (size_t I = 0; I < R.PasswordRecord.size(); ++I) R.PasswordRecord[I] = static_cast<uint8_t>(I + 1);
  R.IsDirectory = 1;
  R.Deleted = 1;
  R.HasPassword = 1;
  R.Reserved223 = 0xB3;
  SetRecordName(R, "Name.txt");
  R.Reserved484.fill(0xC4);

  std::array<uint8_t, kDirRecordSize> B{};
  EncodeDirRecord(R, B);
  const std::vector<uint8_t> Head(B.begin(), B.begin() + 48);
  const std::vector<uint8_t> Expected = {
      0xFF, 0xFF, 0xFF, 0xFF,                          // 0 FirstMapPageNo
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 4 Size
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // 12 CreationTime
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // 20 LastWriteTime
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 28 LastAccessTime
      0x30, 0x00, 0x00, 0x00,                          // 36 Attributes
      0x44, 0x43, 0x42, 0x41,                          // 40 ParentID
      0xA1, 0xA2, 0xA3, 0xA4,                          // 44 reserved
  };
  EXPECT_EQ(Head, Expected);
  EXPECT_EQ(B[48], 1);
  EXPECT_EQ(B[219], 172);
  EXPECT_EQ(B[220], 1);
  EXPECT_EQ(B[221], 1);
  EXPECT_EQ(B[222], 1);
  EXPECT_EQ(B[223], 0xB3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&B[224])), "Name.txt");
  // The name field runs from 224 to 483. Its terminator and its last byte are both zero, so the
  // unused tail is stored as zeros rather than leftovers.
  EXPECT_EQ(B[224 + 8], 0);
  EXPECT_EQ(B[483], 0);
  EXPECT_EQ(B[484], 0xC4);
  EXPECT_EQ(B[511], 0xC4);

  // Encoding the decoded record must reproduce all bytes, so the reserved fields have to survive
  // decoding as well.
  TDirRecord Back;
  ASSERT_TRUE(DecodeDirRecord(B, Back));
  std::array<uint8_t, kDirRecordSize> Again{};
  EncodeDirRecord(Back, Again);
  EXPECT_EQ(Again, B);
  EXPECT_EQ(Back.ParentID, 0x41424344);
  EXPECT_EQ(Back.LastAccessTime, -2);
  EXPECT_EQ(RecordName(Back), "Name.txt");

  // Input that is one byte short is refused, and the target keeps the value it had before the
  // call.
  TDirRecord Untouched;
  Untouched.Size = 5;
  EXPECT_FALSE(DecodeDirRecord(std::span<const uint8_t>(B.data(), kDirRecordSize - 1), Untouched));
  EXPECT_EQ(Untouched.Size, 5);
}

TEST(DirRecord, ClearAndNames) {
  TDirRecord R;
  R.Size = 9;
  R.Reserved484[3] = 1;
  SetRecordName(R, "x");
  ClearRecord(R);
  std::array<uint8_t, kDirRecordSize> B{};
  // The buffer starts as 0x55, so a byte that the encoder skipped would show up as non-zero.
  B.fill(0x55);
  EncodeDirRecord(R, B);
  for (uint8_t V : B) ASSERT_EQ(V, 0);

  // The field has 260 bytes and the last one is kept for the terminator, so 300 characters are cut
  // to 259.
  SetRecordName(R, std::string(300, 'n'));
  EXPECT_EQ(RecordName(R), std::string(259, 'n'));
  EXPECT_EQ(R.Name[259], '\0');
  SetRecordName(R, "ab");  // a shorter name leaves no trace of the longer one
  EXPECT_EQ(RecordName(R), "ab");
  // Index 2 is the terminator of "ab". Index 3 would still hold an 'n' if only the new name and
  // its terminator were written.
  EXPECT_EQ(R.Name[3], '\0');

  // A damaged record without a terminator still yields a bounded name.
  R.Name.fill('z');
  EXPECT_EQ(RecordName(R).size(), 260u);
}

TEST(DirRecord, NowFileTimeHasTwoSecondResolutionInUtc) {
  // 2010-01-02 03:04:07.5 UTC; the local DOS time drops the odd second.
  const int64_t ClockMicros = 1262401447500000LL;
  // File times count 100-nanosecond units from 1601, hence the factor 10000000 and the constant
  // distance to 1970. Second 1262401447 is odd and becomes 1262401446.
  const int64_t Expected = 1262401446LL * 10000000 + 116444736000000000LL;
  // The result must not depend on the zone, because the step to local time and the step back have
  // to cancel out. The list covers zones on both sides of UTC and an offset that is not a whole
  // hour.
  for (const char* Zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0"}) {
    TTimeZone Z(Zone);
    SetClock([&] { return ClockMicros; });
    EXPECT_EQ(NowFileTime(), Expected) << Zone;
  }
  {
    // Summer time, and the hour that occurs twice when the clocks go back
    // (2010-10-31 02:30 local happens at 00:30 and 01:30 UTC).
    TTimeZone Z("CET-1CEST,M3.5.0,M10.5.0/3");
    // The last two values lie 3600 seconds apart but both read 02:30:01 local time. Their results
    // must still differ by an hour. The 999999 microseconds added below check that the fraction is
    // cut off and not rounded up.
    for (int64_t Utc : {1278000001LL, 1288485001LL, 1288488601LL}) {
      SetClock([&] { return Utc * 1000000 + 999999; });
      EXPECT_EQ(NowFileTime(), (Utc - 1) * 10000000 + 116444736000000000LL) << Utc;
    }
  }
  {
    TTimeZone Z("UTC0");
    // DOS dates begin in 1980, yet the same rounding applies: 3.000001 seconds becomes 2.
    SetClock([] { return 3000001LL; });  // 1970: outside the DOS range
    EXPECT_EQ(NowFileTime(), 2LL * 10000000 + 116444736000000000LL);
  }
}

TEST(DirRecord, SplitPathCases) {
  struct TCase {
    const char* Path;
    bool Result;
    const char* Folder;
    const char* Name;
  };
  // One trailing separator is ignored and the split is made at the last one left, so "a/b/" gives
  // "a" and "b" while "a//" gives "a" and an empty name. An item directly below the root gets the
  // folder "\". Without a separator to split at, the result is false and both strings stay empty.
  const TCase Cases[] = {
      {"a/b", true, "a", "b"},       {"/b", true, "\\", "b"},        {"a/b/", true, "a", "b"},
      {"a\\b\\c", true, "a\\b", "c"}, {"\\b\\", true, "\\", "b"},    {"a/b\\", true, "a", "b"},
      {"a//", true, "a", ""},        {"abc", false, "", ""},         {"abc/", false, "", ""},
      {"/", false, "", ""},          {"", false, "", ""},            {"x", false, "", ""},
  };
  for (const TCase& C : Cases) {
    std::string Folder, Name;
    EXPECT_EQ(SplitPath(C.Path, Folder, Name), C.Result) << C.Path;
    EXPECT_EQ(Folder, C.Folder) << C.Path;
    EXPECT_EQ(Name, C.Name) << C.Path;
  }
  EXPECT_EQ(ExcludeTrailingSeparator("docs\\"), "docs");
  EXPECT_EQ(ExcludeTrailingSeparator("a/docs/"), "a/docs");
  EXPECT_EQ(ExcludeTrailingSeparator("docs"), "docs");
  // A lone separator is the root itself and is kept.
  EXPECT_EQ(ExcludeTrailingSeparator("\\"), "\\");
  EXPECT_EQ(ExcludeTrailingSeparator(""), "");
}

TEST(DirRecord, MatchesMaskCases) {
  struct TCase {
    const char* Name;
    const char* Mask;
    bool IgnoreCase;
    bool Expected;
  };
  // Ignoring case works on byte values: "[" (0x5B) equals "{" (0x7B) and 0xC0 equals 0xE0, but "@"
  // and "`" stay different. A single star at the end also accepts an empty rest, whereas a star
  // followed by more mask needs a character to start from, so "a**" matches "ab" and not "a".
  const TCase Cases[] = {
      {"Readme.TXT", "*.txt", true, true},  {"Readme.TXT", "*.txt", false, false},
      {"a", "a*", false, true},             {"abc", "*.", false, false},
      {"[", "{", true, true},               {"[", "{", false, false},
      {"@", "`", true, false},              {"\xC0", "\xE0", true, true},
      {"", "*.*", false, true},             {"abc", "*.*", false, true},
      {"", "*", false, true},               {"", "**", false, false},
      {"", "", false, true},                {"a", "", false, false},
      {"abc", "a?c", false, true},          {"ac", "a?c", false, false},
      {"abc", "?", false, false},           {"aXbYc", "a*b*c", false, true},
      {"abcbc", "*bc", false, true},        {"abcb", "*bc", false, false},
      {"a", "a**", false, false},           {"ab", "a**", false, true},
      {"abc", "**.*", false, true},         {"x.y", "*.y", true, true},
      {"File.Name.txt", "*.*.TXT", true, true},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(MatchesMask(C.Name, C.Mask, C.IgnoreCase), C.Expected)
        << '"' << C.Name << "\" with \"" << C.Mask << "\" ignore case " << C.IgnoreCase;
}

// The matching rule written out plainly and recursively, as a reference.
bool MaskOracle(const std::string& Name, const std::string& Mask) {
  // The recursion passes the rest of the mask as a new mask, so this shortcut also applies right
  // after a star: "**.*" accepts "abc" although it has no dot.
  if (Mask == "*.*") return true;
  size_t I = 0, J = 0;
  for (;;) {
    // This has to come before the end-of-name test, which would reject "a*" for the name "a"
    // because one mask character is left over.
    if (Mask.substr(I) == "*") return true;
    if (J == Name.size()) return I == Mask.size();
    if (I == Mask.size()) return false;
    const char C = Mask[I];
    if (C == '*') {
      // P stops before the end of the name, so a star that is not the last mask character cannot
      // match with nothing left.
      for (size_t P = J; P < Name.size(); ++P)
        if (MaskOracle(Name.substr(P), Mask.substr(I + 1))) return true;
      return false;
    }
    if (C != '?' && C != Name[J]) return false;
    ++I;
    ++J;
  }
}

// Appends all strings of length 0 to MaxLength. Each round extends the strings of the previous
// length by every character of the alphabet.
void AllStrings(const std::string& Alphabet, size_t MaxLength, std::vector<std::string>& Out) {
  std::vector<std::string> Level{""};
  Out.push_back("");
  for (size_t L = 1; L <= MaxLength; ++L) {
    std::vector<std::string> Next;
    for (const std::string& S : Level)
      for (char C : Alphabet) Next.push_back(S + C);
    Out.insert(Out.end(), Next.begin(), Next.end());
    Level.swap(Next);
  }
}

TEST(DirRecord, MatchesMaskAgreesWithTheRecursiveRule) {
  std::vector<std::string> Names, Masks;
  AllStrings("ab.", 5, Names);
  AllStrings("a.*?", 5, Masks);
  // This gives 1365 masks and 364 names, close to half a million pairs, so short combinations need
  // no hand-picked cases.
  for (const std::string& Mask : Masks)
    for (const std::string& Name : Names)
      ASSERT_EQ(MatchesMask(Name, Mask, false), MaskOracle(Name, Mask)) << '"' << Name << "\" with \"" << Mask << '"';
}

TEST(DirRecord, MatchesMaskStaysFastOnManyStars) {
  // A recursive matcher takes exponential time here.
  const std::string Name(250, 'a');
  std::string Mask;
  for (int I = 0; I < 60; ++I) Mask += "*a";
  // The name contains no 'b', so every way of placing the stars fails, and a matcher that retries
  // them all has to go through each one.
  Mask += "b";
  EXPECT_FALSE(MatchesMask(Name, Mask, true));
}

}  // namespace
}  // namespace sfs
