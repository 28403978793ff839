// Local <-> UTC file times through Windows' own time-zone conversion: the
// rules of the system's time zone for the year of the instant, daylight saving
// included.
#include <windows.h>

#include <cstdint>

#include "platform/FileTime.h"

namespace sfs {

namespace {

constexpr int64_t kTicksPerMillisecond = 10000;

// SYSTEMTIME keeps milliseconds: the ticks below them are carried around it.
bool ToSystemTime(int64_t FileTime, SYSTEMTIME& St) {
  if (FileTime < 0) return false;
  const int64_t Whole = FileTime - FileTime % kTicksPerMillisecond;
  FILETIME Ft;
  Ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(Whole));
  Ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(Whole) >> 32);
  return FileTimeToSystemTime(&Ft, &St) != 0;
}

bool FromSystemTime(const SYSTEMTIME& St, int64_t SubMillisecond, int64_t& FileTime) {
  FILETIME Ft;
  if (SystemTimeToFileTime(&St, &Ft) == 0) return false;
  const uint64_t Value = uint64_t{Ft.dwHighDateTime} << 32 | Ft.dwLowDateTime;
  if (Value > static_cast<uint64_t>(INT64_MAX - SubMillisecond)) return false;
  FileTime = static_cast<int64_t>(Value) + SubMillisecond;
  return true;
}

}  // namespace

bool FileTimeToLocalFileTime(int64_t UtcFileTime, int64_t& LocalFileTime) {
  SYSTEMTIME Utc, Local;
  if (!ToSystemTime(UtcFileTime, Utc) || SystemTimeToTzSpecificLocalTime(nullptr, &Utc, &Local) == 0) return false;
  return FromSystemTime(Local, UtcFileTime % kTicksPerMillisecond, LocalFileTime);
}

bool LocalFileTimeToFileTime(int64_t LocalFileTime, int64_t& UtcFileTime) {
  SYSTEMTIME Local, Utc;
  if (!ToSystemTime(LocalFileTime, Local) || TzSpecificLocalTimeToSystemTime(nullptr, &Local, &Utc) == 0) return false;
  return FromSystemTime(Utc, LocalFileTime % kTicksPerMillisecond, UtcFileTime);
}

}  // namespace sfs
