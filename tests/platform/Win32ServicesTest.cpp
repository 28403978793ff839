// The Windows platform services, checked against Windows' own answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/Clock.h"
#include "platform/FileTime.h"
#include "platform/Memory.h"
#include "platform/Random.h"
#include "platform/win32/Win32Locale.h"

namespace sfs {
namespace {

constexpr int64_t kTicksPerHour = 3600LL * kFileTimeTicksPerSecond;
// 2024-01-15 12:00:00 and 2024-07-01 12:00:00 UTC.
constexpr int64_t kWinter = (1705320000LL * kFileTimeTicksPerSecond) + kFileTimeUnixEpoch;
constexpr int64_t kSummer = (1719835200LL * kFileTimeTicksPerSecond) + kFileTimeUnixEpoch;

TEST(Win32Services, UserLocaleIsTheSystemsOwn) {
  EXPECT_EQ(UserLocale().LocaleId(), static_cast<int32_t>(GetUserDefaultLCID()));
  const TWin32Locale English(1033);
  EXPECT_EQ(English.CompareStrings("file", "FILE", true), 0);
  EXPECT_NE(English.CompareStrings("file", "FILE", false), 0);
  EXPECT_LT(English.CompareStrings("apple", "Banana", true), 0);
  EXPECT_GT(English.CompareStrings("b", "a", false), 0);
  EXPECT_LT(English.CompareStrings("", "a", true), 0);
  EXPECT_EQ(English.CompareStrings("", "", true), 0);
  EXPECT_EQ(English.UpperChar('a'), 'A');
  EXPECT_EQ(English.UpperChar('7'), '7');
  EXPECT_EQ(English.UpperChar(0), 0);
}

// In a zone of Central European rules, the conversion follows daylight
// saving by the date of the instant, not by today's.
TEST(Win32Services, LocalTimesFollowTheRulesOfTheirDate) {
  TIME_ZONE_INFORMATION Zone{};
  GetTimeZoneInformation(&Zone);
  if (Zone.Bias != -60 || Zone.DaylightBias != -60 || Zone.DaylightDate.wMonth != 3 || Zone.StandardDate.wMonth != 10)
    GTEST_SKIP() << "the system's time zone is not Central European (TZ=Europe/Berlin under Wine)";
  for (const auto& [Utc, Offset] : {std::pair{kWinter, 1}, std::pair{kSummer, 2}}) {
    SCOPED_TRACE(Offset);
    int64_t Local = 0, Back = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(Utc + 1234, Local));
    EXPECT_EQ(Local, Utc + 1234 + Offset * kTicksPerHour);  // ticks below a millisecond kept
    ASSERT_TRUE(LocalFileTimeToFileTime(Local, Back));
    EXPECT_EQ(Back, Utc + 1234);
  }
  int32_t Dos = 0;
  int64_t Utc = 0;
  ASSERT_TRUE(FileTimeToLocalDosDateTime(kSummer, Dos));
  EXPECT_EQ(static_cast<uint32_t>(Dos) & 0xFFFF, 14u << 11);  // 14:00:00 local
  ASSERT_TRUE(LocalDosDateTimeToFileTime(Dos, Utc));
  EXPECT_EQ(Utc, kSummer);
}

// An offset that carries a time out of the file-time range gives false, not a wrapped value.
TEST(Win32Services, LocalTimesOutsideTheRangeFail) {
  int64_t Out = 7;
  EXPECT_FALSE(FileTimeToLocalFileTime(-1, Out));
  EXPECT_FALSE(LocalFileTimeToFileTime(-1, Out));
  TIME_ZONE_INFORMATION Zone{};
  GetTimeZoneInformation(&Zone);
  if (Zone.Bias < 0) {  // east of UTC: local times run ahead
    EXPECT_FALSE(FileTimeToLocalFileTime(INT64_MAX, Out));
    EXPECT_FALSE(LocalFileTimeToFileTime(0, Out));
    EXPECT_TRUE(FileTimeToLocalFileTime(0, Out));
    EXPECT_EQ(Out, -Zone.Bias * 60LL * kFileTimeTicksPerSecond);
  } else if (Zone.Bias > 0) {
    EXPECT_FALSE(LocalFileTimeToFileTime(INT64_MAX, Out));
    EXPECT_FALSE(FileTimeToLocalFileTime(0, Out));
  }
  if (Zone.Bias == 0) {
    EXPECT_EQ(Out, 7);
  }
}

TEST(Win32Services, ClockAgreesWithTheSystemTime) {
  FILETIME Ft;
  GetSystemTimePreciseAsFileTime(&Ft);
  const auto System = static_cast<int64_t>(uint64_t{Ft.dwHighDateTime} << 32 | Ft.dwLowDateTime);
  const int64_t Ours = UnixMicrosToFileTime(ClockNow());
  EXPECT_LT(std::abs(Ours - System), 5 * kFileTimeTicksPerSecond);
  const uint64_t A = PerformanceCounter();
  Sleep(2);
  EXPECT_GT(PerformanceCounter(), A);
}

TEST(Win32Services, SystemRandomBytesDiffer) {
  std::array<uint8_t, 32> A{}, B{}, Zero{};
  SystemRandomBytes(A.data(), A.size());
  SystemRandomBytes(B.data(), B.size());
  SystemRandomBytes(nullptr, 0);
  EXPECT_NE(A, Zero);
  EXPECT_NE(A, B);
}

// Sizes no address space holds give null, not a throw or a wrapped size.
TEST(Win32Services, ImpossibleZeroedBlocksAreNull) {
  for (const size_t Bytes : {SIZE_MAX, SIZE_MAX - 4096, SIZE_MAX / 2}) {
    SCOPED_TRACE(Bytes);
    EXPECT_EQ(AllocateZeroed(Bytes), nullptr);
    EXPECT_EQ(AllocateZeroedForFill(Bytes, Bytes), nullptr);
  }
}

}  // namespace
}  // namespace sfs
