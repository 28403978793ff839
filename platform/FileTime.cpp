/*
 * Converts 64-bit file times to and from calendar fields, Unix microseconds and packed DOS dates,
 * by integer arithmetic on ticks, seconds and days. The local variants chain two steps: towards
 * DOS form the zone shift comes before the packing, and on the way back the unpacking comes before
 * the zone shift. Ranges are checked before outputs are written.
 */
#include "platform/FileTime.h"

#include <chrono>

namespace sfs {

namespace {

using namespace std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

// Division in C++ truncates toward zero, so one is taken off when there is a remainder and the
// signs differ: -5 / 10 gives 0, corrected to -1.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

// Calendar fields (already validated) -> file time.
int64_t Join(int Year, unsigned Month, unsigned Day, int64_t SecondsOfDay) {
  const year_month_day Ymd{year{Year}, month{Month}, day{Day}};
  // 134774 days lie between 1601-01-01 and 1970-01-01; times 86400 seconds and 10000000 ticks that
  // is exactly kFileTimeUnixEpoch.
  const int64_t Days = sys_days{Ymd}.time_since_epoch().count() + 134774;
  return (Days * kSecondsPerDay + SecondsOfDay) * kFileTimeTicksPerSecond;
}

}  // namespace

bool SplitFileTime(int64_t FileTime, TCivilTime& C) {
  // With negatives refused, the divisions and remainders below cannot go negative.
  if (FileTime < 0) return false;
  const int64_t Seconds = FileTime / kFileTimeTicksPerSecond;
  C.Ticks = FileTime % kFileTimeTicksPerSecond;
  // Days since 1601-01-01 shifted to days since 1970-01-01.
  const int64_t Days = Seconds / kSecondsPerDay - 134774;
  const int64_t Rest = Seconds % kSecondsPerDay;
  const year_month_day Ymd{sys_days{days{Days}}};
  C.Year = static_cast<int>(Ymd.year());
  C.Month = static_cast<unsigned>(Ymd.month());
  C.Day = static_cast<unsigned>(Ymd.day());
  C.Hour = static_cast<uint32_t>(Rest / 3600);
  C.Minute = static_cast<uint32_t>(Rest / 60 % 60);
  C.Second = static_cast<uint32_t>(Rest % 60);
  return true;
}

int64_t UnixMicrosToFileTime(int64_t Micros) { return Micros * 10 + kFileTimeUnixEpoch; }

int64_t FileTimeToUnixMicros(int64_t FileTime) { return FloorDiv(FileTime, 10) - kFileTimeUnixEpoch / 10; }

bool FileTimeToDosDateTime(int64_t FileTime, uint16_t& DosDate, uint16_t& DosTime) {
  TCivilTime C;
  if (!SplitFileTime(FileTime, C) || C.Year < 1980 || C.Year > 2107) return false;
  DosDate = static_cast<uint16_t>((C.Year - 1980) << 9 | C.Month << 5 | C.Day);
  DosTime = static_cast<uint16_t>(C.Hour << 11 | C.Minute << 5 | C.Second / 2);
  return true;
}

bool DosDateTimeToFileTime(uint16_t DosDate, uint16_t DosTime, int64_t& FileTime) {
  const int Year = 1980 + (DosDate >> 9);
  const unsigned Month = DosDate >> 5 & 0x0F;
  const unsigned Day = DosDate & 0x1F;
  const unsigned Hour = DosTime >> 11;
  const unsigned Minute = DosTime >> 5 & 0x3F;
  const unsigned Second = (DosTime & 0x1F) * 2u;
  // The bit fields can hold month 0 or 13 to 15 and day 0, and ok() also refuses days such as 30
  // February.
  if (!year_month_day{year{Year}, month{Month}, day{Day}}.ok()) return false;
  // Second is already doubled, so more than 58 means a stored field of 30 or 31.
  if (Hour > 23 || Minute > 59 || Second > 58) return false;
  FileTime = Join(Year, Month, Day, int64_t{Hour} * 3600 + Minute * 60 + Second);
  return true;
}

bool FileTimeToLocalDosDateTime(int64_t UtcFileTime, int32_t& DosDateTime) {
  int64_t Local = 0;
  uint16_t Date = 0, Time = 0;
  if (!FileTimeToLocalFileTime(UtcFileTime, Local) || !FileTimeToDosDateTime(Local, Date, Time)) return false;
  // Widened to unsigned before the shift because years from 2044 on set the top bit; the packed
  // value is then negative.
  DosDateTime = static_cast<int32_t>(uint32_t{Date} << 16 | Time);
  return true;
}

bool LocalDosDateTimeToFileTime(int32_t DosDateTime, int64_t& UtcFileTime) {
  const auto Packed = static_cast<uint32_t>(DosDateTime);
  int64_t Local = 0;
  return DosDateTimeToFileTime(static_cast<uint16_t>(Packed >> 16), static_cast<uint16_t>(Packed & 0xFFFF), Local) &&
         LocalFileTimeToFileTime(Local, UtcFileTime);
}

}  // namespace sfs
