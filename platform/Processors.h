#pragma once
// How many processors this process may use: what a default number of
// threads should be. Under taskset, a container's CPU set or a CPU quota the
// machine's processor count would oversubscribe.

#include <cstdint>
#include <functional>
#include <string>

namespace sfs {

// The processors of the process's affinity mask, lowered to a CPU quota of
// its control groups (rounded up) where one is set; at least 1.
int32_t UsableProcessors();

// Reads a whole text file; false when it cannot. Tests stand in for /proc and /sys.
using TReadText = std::function<bool(const std::string& Path, std::string& Text)>;

// The tightest CPU quota of the process's control group and its ancestors,
// in processors (rounded up), or 0 when none is set. Reads
// /proc/self/mountinfo, /proc/self/cgroup and the groups' cpu.max (v2) or
// cpu.cfs_quota_us and cpu.cfs_period_us (v1).
int32_t CgroupCpuQuota(const TReadText& Read);

}  // namespace sfs
