// Local <-> UTC file times through the C library's time-zone database (TZ).
#include "platform/FileTime.h"

#include <ctime>
#include <limits>

namespace sfs {

namespace {

// Supported range: file times that fit std::time_t and the tm fields with
// room to spare (years 1601 to 30827, as file times do).
constexpr int64_t kMaxFileTime = std::numeric_limits<int64_t>::max();

int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

}  // namespace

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
  TCivilTime C;
  if (!SplitFileTime(LocalFileTime, C)) return false;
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

}  // namespace sfs
