#include <windows.h>

#include <bit>

#include "platform/Processors.h"

namespace sfs {

// Windows has no control groups of this kind; a job object's CPU rate is not counted.
int32_t CgroupCpuQuota(const TReadText&) { return 0; }

int32_t UsableProcessors() {
  DWORD_PTR Process = 0, System = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &Process, &System) && Process != 0)
    return static_cast<int32_t>(std::popcount(static_cast<unsigned long long>(Process)));
  const DWORD Active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return Active > 0 ? static_cast<int32_t>(Active) : 1;
}

}  // namespace sfs
