/*
 * Tests how many processors the program thinks it may use, from control group quotas and from the
 * affinity mask. The quota tests feed CgroupCpuQuota made-up file texts through a reader function,
 * so they do not depend on the machine. The affinity test changes the real mask, but on a thread
 * of its own.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/Processors.h"
#include "platform/WorkerPool.h"

namespace sfs {
namespace {

// A /proc and /sys of our own.
TReadText Files(const std::map<std::string, std::string>& Texts) {
  // Captures the map by value, so the reader stays valid after the argument is gone. An unknown
  // path returns false and leaves Text alone, like a file that cannot be read.
  return [Texts](const std::string& Path, std::string& Text) {
    const auto It = Texts.find(Path);
    if (It == Texts.end()) return false;
    Text = It->second;
    return true;
  };
}

// The fourth and fifth fields are the root inside the hierarchy and the mount point; the file
// system type follows the lone dash.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV1Mounts =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw shared:5 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw shared:6 - cgroup cgroup rw,memory\n";

TEST(Processors, CgroupQuotaTightestOfTheGroupAndItsAncestors) {
  struct TCase {
    const char* Name;
    std::map<std::string, std::string> Files;
    int32_t Expected;
  };
  // The expected value is quota divided by period, rounded up, and 0 stands for no limit. So
  // 250000 / 100000 = 2.5 gives 3, and a parent's 1 wins over the group's own 4. In the container
  // case the mount root /pod/c1 equals the group's path, so cpu.max lies directly at the mount
  // point.
  const TCase Cases[] = {
      {"no quota anywhere", {{"/proc/self/mountinfo", kV2Mount}, {"/proc/self/cgroup", "0::/app\n"},
                             {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, 0},
      {"v2, 1.5 processors round up", {{"/proc/self/mountinfo", kV2Mount}, {"/proc/self/cgroup", "0::/app\n"},
                                       {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a parent's quota is tighter",
       {{"/proc/self/mountinfo", kV2Mount}, {"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, 1},
      {"v2 mounted at the group itself (a container)",
       {{"/proc/self/mountinfo", "40 30 0:26 /pod/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/pod/c1\n"}, {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v1 cpu controller",
       {{"/proc/self/mountinfo", kV1Mounts}, {"/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 without a quota", {{"/proc/self/mountinfo", kV1Mounts}, {"/proc/self/cgroup", "2:cpu,cpuacct:/\n"},
                              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 0},
      {"garbage", {{"/proc/self/mountinfo", "x - cgroup2\n- - -\n"}, {"/proc/self/cgroup", ":::\n0::\n"},
                   {"/sys/fs/cgroup/cpu.max", "lots\n"}}, 0},
      {"nothing readable", {}, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(CgroupCpuQuota(Files(C.Files)), C.Expected);
  }
}

// Under taskset (or a container's CPU set) the default thread count follows the processors the process
// may run on, not the machine's.
TEST(Processors, AffinityMaskLimitsTheDefaultThreads) {
  // On Linux, pid 0 means the calling thread here, so the narrowed mask disappears with this
  // thread and later tests keep theirs.
  std::thread([] {
    cpu_set_t One;
    CPU_ZERO(&One);
    cpu_set_t Old;
    ASSERT_EQ(::sched_getaffinity(0, sizeof Old, &Old), 0);
    // The processor is picked from the current mask, since number 0 may not be allowed to this
    // process.
    int First = 0;
    while (!CPU_ISSET(First, &Old)) ++First;
    CPU_SET(First, &One);
    ASSERT_EQ(::sched_setaffinity(0, sizeof One, &One), 0);
    EXPECT_EQ(UsableProcessors(), 1);
    const char* Set = std::getenv("SFS_THREADS");
    // Copied before the variable is removed, as the pointer from getenv may not survive that;
    // afterwards Set is only compared with null.
    const std::string Kept = Set != nullptr ? Set : "";
    ::unsetenv("SFS_THREADS");
    EXPECT_EQ(TWorkerPool::DefaultThreads(), 1);
    if (Set != nullptr) ::setenv("SFS_THREADS", Kept.c_str(), 1);
  }).join();
  EXPECT_GE(UsableProcessors(), 1);
}

}  // namespace
}  // namespace sfs
