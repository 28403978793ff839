#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/FileTime.h"
#include "support/TimeZone.h"

namespace sfs {
namespace {

// 2010-01-02 03:04:06 as a plain wall-clock file time: 1262401446 s after 1970.
constexpr int64_t k20100102030406 = 1262401446LL * 10000000 + 116444736000000000LL;
constexpr uint16_t kDos20100102 = (30 << 9) | (1 << 5) | 2;   // 0x3C22
constexpr uint16_t kDos030406 = (3 << 11) | (4 << 5) | 3;     // 0x1883

// Sets TZ for one test and puts the old value back afterwards.
TEST(FileTime, UnixEpochAndMicroseconds) {
  EXPECT_EQ(UnixMicrosToFileTime(0), 116444736000000000LL);
  EXPECT_EQ(UnixMicrosToFileTime(1262401446500000LL), k20100102030406 + 5000000);
  EXPECT_EQ(FileTimeToUnixMicros(k20100102030406 + 5000009), 1262401446500000LL);
  EXPECT_EQ(FileTimeToUnixMicros(0), -11644473600000000LL);
  EXPECT_EQ(FileTimeToUnixMicros(-1), -11644473600000001LL);  // rounds down
}

TEST(FileTime, DosDateTimeBothWays) {
  uint16_t Date = 0, Time = 0;
  ASSERT_TRUE(FileTimeToDosDateTime(k20100102030406 + 19999999, Date, Time));  // +1.99 s dropped
  EXPECT_EQ(Date, kDos20100102);
  EXPECT_EQ(Time, kDos030406);
  ASSERT_TRUE(FileTimeToDosDateTime(k20100102030406 + 10000000, Date, Time));  // odd second dropped
  EXPECT_EQ(Time, kDos030406);

  int64_t Ft = 0;
  ASSERT_TRUE(DosDateTimeToFileTime(kDos20100102, kDos030406, Ft));
  EXPECT_EQ(Ft, k20100102030406);

  // 1980-01-01 00:00:00 and 2107-12-31 23:59:58 are the ends of the range.
  ASSERT_TRUE(DosDateTimeToFileTime((0 << 9) | (1 << 5) | 1, 0, Ft));
  EXPECT_EQ(Ft, 315532800LL * 10000000 + 116444736000000000LL);
  ASSERT_TRUE(FileTimeToDosDateTime(Ft, Date, Time));
  EXPECT_EQ(Date, (1 << 5) | 1);
  EXPECT_FALSE(FileTimeToDosDateTime(Ft - 1, Date, Time));
  const uint16_t LastDate = (127 << 9) | (12 << 5) | 31, LastTime = (23 << 11) | (59 << 5) | 29;
  ASSERT_TRUE(DosDateTimeToFileTime(LastDate, LastTime, Ft));
  ASSERT_TRUE(FileTimeToDosDateTime(Ft + 10000000, Date, Time));
  EXPECT_EQ(Date, LastDate);
  EXPECT_FALSE(FileTimeToDosDateTime(Ft + 20000000, Date, Time));
  EXPECT_FALSE(FileTimeToDosDateTime(-5, Date, Time));
}

TEST(FileTime, InvalidDosFieldsAreRejected) {
  struct TCase {
    uint16_t Date, Time;
  };
  const TCase Bad[] = {
      {(30 << 9) | (0 << 5) | 2, 0},           // month 0
      {(30 << 9) | (13 << 5) | 2, 0},          // month 13
      {(30 << 9) | (1 << 5) | 0, 0},           // day 0
      {(30 << 9) | (2 << 5) | 29, 0},          // 2010-02-29
      {(30 << 9) | (1 << 5) | 2, 24 << 11},    // hour 24
      {(30 << 9) | (1 << 5) | 2, 60 << 5},     // minute 60
      {(30 << 9) | (1 << 5) | 2, 30},          // second 60
  };
  for (const TCase& C : Bad) {
    int64_t Ft = 42;
    EXPECT_FALSE(DosDateTimeToFileTime(C.Date, C.Time, Ft)) << C.Date << " " << C.Time;
    EXPECT_EQ(Ft, 42);
  }
  int64_t Ft = 0;
  EXPECT_TRUE(DosDateTimeToFileTime((28 << 9) | (2 << 5) | 29, 0, Ft));  // 2008-02-29
}

TEST(FileTime, LocalAndUtcInAFixedZoneWithDaylightSaving) {
  TTimeZone Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  int64_t Local = 0, Utc = 0;
  // Winter: one hour ahead of UTC.
  ASSERT_TRUE(FileTimeToLocalFileTime(k20100102030406, Local));
  EXPECT_EQ(Local, k20100102030406 + 3600LL * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(k20100102030406, Utc));
  EXPECT_EQ(Utc, k20100102030406 - 3600LL * 10000000);
  // Summer: two hours ahead; 2010-07-01 12:00:00.5 local.
  const int64_t July = 1277985600LL * 10000000 + 116444736000000000LL + 5000000;
  ASSERT_TRUE(LocalFileTimeToFileTime(July, Utc));
  EXPECT_EQ(Utc, July - 7200LL * 10000000);
  ASSERT_TRUE(FileTimeToLocalFileTime(Utc, Local));
  EXPECT_EQ(Local, July);
  EXPECT_FALSE(LocalFileTimeToFileTime(-1, Utc));
}

TEST(FileTime, EndsOfTheRangeFailCleanly) {
  // Offsets that would carry a time out of the int64 range give false, not overflow.
  const int64_t Max = INT64_MAX;
  int64_t Out = 7;
  {
    TTimeZone Zone("EST5");
    EXPECT_FALSE(LocalFileTimeToFileTime(Max, Out));
    EXPECT_FALSE(FileTimeToLocalFileTime(0, Out));
  }
  {
    TTimeZone Zone("JST-9");
    EXPECT_FALSE(FileTimeToLocalFileTime(Max, Out));
    EXPECT_FALSE(LocalFileTimeToFileTime(0, Out));
    EXPECT_TRUE(FileTimeToLocalFileTime(0, Out));
    EXPECT_EQ(Out, 9 * 3600LL * 10000000);
  }
  uint16_t Date = 0, Time = 0;
  EXPECT_FALSE(FileTimeToDosDateTime(Max, Date, Time));
}

TEST(FileTime, DosValueOfLocalTimeToUtc) {
  // The DOS value of 2010-01-02 03:04:06 local time, in a zone five hours
  // behind UTC, is 08:04:06 UTC.
  TTimeZone Zone("EST5");
  int64_t Local = 0, Utc = 0;
  ASSERT_TRUE(DosDateTimeToFileTime(kDos20100102, kDos030406, Local));
  ASSERT_TRUE(LocalFileTimeToFileTime(Local, Utc));
  EXPECT_EQ(Utc, k20100102030406 + 5 * 3600LL * 10000000);
}

}  // namespace
}  // namespace sfs
