/*
 * Supplies wall-clock time that can be replaced through a mutex-guarded function, and a separate
 * steady counter.
 */
#include "platform/Clock.h"

#include <chrono>
#include <mutex>

namespace sfs {

namespace {
std::mutex GClockLock;
std::function<int64_t()> GClock;
}  // namespace

int64_t ClockNow() {
  {
    std::lock_guard<std::mutex> Guard(GClockLock);
    // The replacement runs while the lock is held, so it must not call ClockNow or SetClock
    // itself.
    if (GClock) return GClock();
  }
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void SetClock(std::function<int64_t()> Clock) {
  std::lock_guard<std::mutex> Guard(GClockLock);
  GClock = std::move(Clock);
}

uint32_t UtcMillisecondsOfDay() {
  constexpr int64_t MsPerDay = 86400000;
  int64_t Ms = ClockNow() / 1000;
  int64_t Of = Ms % MsPerDay;
  // Before 1970 the remainder is negative: -1 becomes 86399999, the last millisecond of the day.
  if (Of < 0) Of += MsPerDay;
  return static_cast<uint32_t>(Of);
}

uint64_t PerformanceCounter() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace sfs
