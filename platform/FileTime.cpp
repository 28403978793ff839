#include "platform/FileTime.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace sfs {

namespace {

using namespace std::chrono;

constexpr int64_t kSecondsPerDay = 86400;
// Supported range: file times that fit std::time_t and the tm fields with
// room to spare (years 1601 to 30827, as file times do).
constexpr int64_t kMaxFileTime = std::numeric_limits<int64_t>::max();

int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

struct TCivil {
  int32_t Year;
  uint32_t Month, Day, Hour, Minute, Second;
  int64_t Ticks;  // 100-ns ticks within the second
};

// File time -> calendar fields, treating it as a plain wall-clock count.
bool Split(int64_t FileTime, TCivil& C) {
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

// Calendar fields (already validated) -> file time.
int64_t Join(int Year, unsigned Month, unsigned Day, int64_t SecondsOfDay) {
  const year_month_day Ymd{year{Year}, month{Month}, day{Day}};
  const int64_t Days = sys_days{Ymd}.time_since_epoch().count() + 134774;
  return (Days * kSecondsPerDay + SecondsOfDay) * kFileTimeTicksPerSecond;
}

}  // namespace

int64_t UnixMicrosToFileTime(int64_t Micros) { return Micros * 10 + kFileTimeUnixEpoch; }

int64_t FileTimeToUnixMicros(int64_t FileTime) { return FloorDiv(FileTime, 10) - kFileTimeUnixEpoch / 10; }

bool FileTimeToDosDateTime(int64_t FileTime, uint16_t& DosDate, uint16_t& DosTime) {
  TCivil C;
  if (!Split(FileTime, C) || C.Year < 1980 || C.Year > 2107) return false;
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
  if (!year_month_day{year{Year}, month{Month}, day{Day}}.ok()) return false;
  if (Hour > 23 || Minute > 59 || Second > 58) return false;
  FileTime = Join(Year, Month, Day, int64_t{Hour} * 3600 + Minute * 60 + Second);
  return true;
}

bool FileTimeToLocalFileTime(int64_t UtcFileTime, int64_t& LocalFileTime) {
  if (UtcFileTime < 0) return false;
  const int64_t Seconds = FloorDiv(UtcFileTime - kFileTimeUnixEpoch, kFileTimeTicksPerSecond);
  const auto T = static_cast<std::time_t>(Seconds);
  std::tm Tm{};
  if (localtime_r(&T, &Tm) == nullptr) return false;
  const int64_t Offset = Tm.tm_gmtoff * kFileTimeTicksPerSecond;
  if ((Offset > 0 && UtcFileTime > kMaxFileTime - Offset) || UtcFileTime + Offset < 0) return false;
  LocalFileTime = UtcFileTime + Offset;
  return true;
}

bool LocalFileTimeToFileTime(int64_t LocalFileTime, int64_t& UtcFileTime) {
  TCivil C;
  if (!Split(LocalFileTime, C)) return false;
  std::tm Tm{};
  Tm.tm_year = C.Year - 1900;
  Tm.tm_mon = static_cast<int>(C.Month) - 1;
  Tm.tm_mday = static_cast<int>(C.Day);
  Tm.tm_hour = static_cast<int>(C.Hour);
  Tm.tm_min = static_cast<int>(C.Minute);
  Tm.tm_sec = static_cast<int>(C.Second);
  Tm.tm_isdst = -1;
  Tm.tm_wday = -1;  // mktime sets it on success; -1 is also a valid result
  const std::time_t T = std::mktime(&Tm);
  if (Tm.tm_wday == -1) return false;
  // Near either end of the file-time range the offset can carry the result out of it.
  const int64_t Seconds = static_cast<int64_t>(T);
  constexpr int64_t Epoch = kFileTimeUnixEpoch / kFileTimeTicksPerSecond;
  if (Seconds < -Epoch || Seconds > (kMaxFileTime - kFileTimeTicksPerSecond) / kFileTimeTicksPerSecond - Epoch)
    return false;
  const int64_t Utc = (Seconds + Epoch) * kFileTimeTicksPerSecond + C.Ticks;
  UtcFileTime = Utc;
  return true;
}

bool FileTimeToLocalDosDateTime(int64_t UtcFileTime, int32_t& DosDateTime) {
  int64_t Local = 0;
  uint16_t Date = 0, Time = 0;
  if (!FileTimeToLocalFileTime(UtcFileTime, Local) || !FileTimeToDosDateTime(Local, Date, Time)) return false;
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
