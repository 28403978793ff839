#pragma once
// File times (signed 64-bit counts of 100-ns intervals since 1601-01-01),
// DOS dates and times, and local <-> UTC conversion: through the C library's
// time-zone database (TZ) on Linux (LocalTime.cpp), through Windows' own
// time-zone conversion on Windows (win32/LocalTimeWin32.cpp). Every conversion
// that can fail returns false and leaves its output alone.

#include <cstdint>

namespace sfs {

inline constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// File time of 1970-01-01 00:00:00 UTC.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

// A file time read as calendar fields of a plain wall-clock count (no zone).
struct TCivilTime {
  int32_t Year;
  uint32_t Month, Day, Hour, Minute, Second;
  int64_t Ticks;  // 100-ns ticks within the second
};
// False for a negative file time.
bool SplitFileTime(int64_t FileTime, TCivilTime& C);

// Unix time in microseconds (the clock's unit) <-> file time; the file time
// is rounded down to whole 100-ns ticks.
int64_t UnixMicrosToFileTime(int64_t Micros);
int64_t FileTimeToUnixMicros(int64_t FileTime);

// DOS date: bits 15..9 year - 1980, 8..5 month, 4..0 day. DOS time: bits
// 15..11 hours, 10..5 minutes, 4..0 seconds / 2.
// False for a file time before 1980-01-01 or after 2107-12-31 23:59:59;
// odd seconds and fractions are dropped.
bool FileTimeToDosDateTime(int64_t FileTime, uint16_t& DosDate, uint16_t& DosTime);
// False for a month outside 1..12, a day outside the month, an hour above
// 23, a minute above 59 or a seconds field above 29.
bool DosDateTimeToFileTime(uint16_t DosDate, uint16_t DosTime, int64_t& FileTime);

// UTC file time -> the same instant in local wall-clock time, with the
// offset (including daylight saving) in force at that instant.
bool FileTimeToLocalFileTime(int64_t UtcFileTime, int64_t& LocalFileTime);
// Local wall-clock file time -> UTC, with the offset in force at that local
// time. A time that occurs twice when the clocks go back takes one of its two
// readings (the system's choice). A time skipped when they go forward is taken
// as if the clocks had not changed yet on Linux; Windows (Wine at least) takes
// it as if they had, so the two can differ by the hour for such a time.
bool LocalFileTimeToFileTime(int64_t LocalFileTime, int64_t& UtcFileTime);

// A UTC file time <-> its local wall-clock DOS date (high 16 bits) and time
// (low 16 bits) in one value, the form FileSetDate and FindFirst use.
bool FileTimeToLocalDosDateTime(int64_t UtcFileTime, int32_t& DosDateTime);
bool LocalDosDateTimeToFileTime(int32_t DosDateTime, int64_t& UtcFileTime);

}  // namespace sfs
