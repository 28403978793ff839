#pragma once
// Clock and counters. Everything that reads the time of day goes through
// ClockNow, so tests can fix it with SetClock.

#include <cstdint>
#include <functional>

namespace sfs {

// Microseconds since 1970-01-01 00:00:00 UTC.
int64_t ClockNow();

// Replaces the clock behind ClockNow; an empty function restores the system clock.
void SetClock(std::function<int64_t()> Clock);

// Milliseconds since midnight of the current UTC day, from ClockNow.
uint32_t UtcMillisecondsOfDay();

// A high-resolution, monotonic counter (nanoseconds); not affected by SetClock.
uint64_t PerformanceCounter();

}  // namespace sfs
