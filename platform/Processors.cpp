/*
 * Works out how many processors the process may use: the size of its affinity mask, capped by the
 * tightest CPU quota of its control groups. The quota search pairs the group paths from
 * /proc/self/cgroup with the mounts from /proc/self/mountinfo, then climbs from the process's
 * group to the mount point, reading a quota at each level. It reads through the callable it is
 * given, so the source of the texts can be replaced. A quota of 0 means that none was found, while
 * the final count is at least 1.
 */
#include "platform/Processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace sfs {

namespace {

// Empty parts between separators are kept, so field positions hold, but a trailing separator adds
// none: "a,,b," gives "a", "" and "b".
std::vector<std::string> Split(const std::string& Text, char By) {
  std::vector<std::string> Parts;
  std::string Part;
  std::istringstream In(Text);
  while (std::getline(In, Part, By)) Parts.push_back(Part);
  return Parts;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool Contains(const std::string& List, const std::string& Item) {
  const std::vector<std::string> Items = Split(List, ',');
  return std::find(Items.begin(), Items.end(), Item) != Items.end();
}

// mountinfo writes blanks and backslashes in paths as octal escapes.
std::string Unescape(const std::string& Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    // Three characters must follow the backslash: "\040" becomes a blank, and anything else is
    // copied as it stands.
    if (Text[I] == '\\' && I + 3 < Text.size()) {
      const std::string Digits = Text.substr(I + 1, 3);
      if (Digits.find_first_not_of("01234567") == std::string::npos) {
        Out += static_cast<char>(std::strtol(Digits.c_str(), nullptr, 8));
        I += 3;
        continue;
      }
    }
    Out += Text[I];
  }
  return Out;
}

// Text after the number is accepted, since the files end in a newline; only text without a leading
// number fails.
bool ParseCount(const std::string& Text, int64_t& Value) {
  char* End = nullptr;
  const long long N = std::strtoll(Text.c_str(), &End, 10);
  if (End == Text.c_str()) return false;
  Value = N;
  return true;
}

int32_t Processors(int64_t Quota, int64_t Period) {
  // A v1 group without a limit holds -1, which ends here as 0.
  if (Quota <= 0 || Period <= 0) return 0;
  // Rounds up, so a quota of 150000 per 100000 counts as 2 processors.
  const int64_t N = (Quota + Period - 1) / Period;
  return static_cast<int32_t>(std::clamp<int64_t>(N, 1, 1 << 20));
}

// The quota set on one group folder, or 0.
int32_t QuotaAt(const TReadText& Read, const std::string& Dir, bool V2) {
  std::string Text;
  if (V2) {
    if (!Read(Dir + "/cpu.max", Text)) return 0;
    std::istringstream In(Text);
    std::string Quota, Period;
    In >> Quota >> Period;
    // This period stands when cpu.max gives only the quota.
    int64_t Q = 0, P = 100000;
    if (Quota == "max" || !ParseCount(Quota, Q)) return 0;
    if (!Period.empty() && !ParseCount(Period, P)) return 0;
    return Processors(Q, P);
  }
  int64_t Q = 0, P = 0;
  if (!Read(Dir + "/cpu.cfs_quota_us", Text) || !ParseCount(Text, Q)) return 0;
  if (!Read(Dir + "/cpu.cfs_period_us", Text) || !ParseCount(Text, P)) return 0;
  return Processors(Q, P);
}

}  // namespace

int32_t CgroupCpuQuota(const TReadText& Read) {
  std::string MountInfo, Groups;
  if (!Read("/proc/self/mountinfo", MountInfo) || !Read("/proc/self/cgroup", Groups)) return 0;
  // The process's group in each hierarchy: v2 under "", v1 under its controller list.
  std::vector<std::pair<std::string, std::string>> Member;  // controllers, path
  for (const std::string& Line : Split(Groups, '\n')) {
    // Only the first two colons separate fields, so a path may contain colons: "4:cpu,cpuacct:/x"
    // gives "cpu,cpuacct" and "/x", and "0::/x" gives an empty list.
    const size_t A = Line.find(':'), B = A == std::string::npos ? A : Line.find(':', A + 1);
    if (B == std::string::npos) continue;
    Member.emplace_back(Line.substr(A + 1, B - A - 1), Line.substr(B + 1));
  }
  int32_t Best = 0;
  for (const std::string& Line : Split(MountInfo, '\n')) {
    const std::vector<std::string> F = Split(Line, ' ');
    // The number of optional fields before the "-" varies, so type and options are counted from
    // the dash, root and mount point from the start.
    const auto Dash = std::find(F.begin(), F.end(), "-");
    if (F.size() < 5 || Dash == F.end() || std::distance(Dash, F.end()) < 4) continue;
    const std::string& Type = *(Dash + 1);
    const std::string& Options = *(Dash + 3);
    const bool V2 = Type == "cgroup2";
    if (!V2 && !(Type == "cgroup" && Contains(Options, "cpu"))) continue;
    const std::string Root = Unescape(F[3]), Point = Unescape(F[4]);
    for (const auto& [Controllers, Path] : Member) {
      if (V2 ? !Controllers.empty() : !Contains(Controllers, "cpu")) continue;
      // The mount shows the hierarchy from Root down; a group above it is not reachable here.
      if (Path.compare(0, Root.size(), Root) != 0) continue;
      std::string Rel = Root == "/" ? Path : Path.substr(Root.size());
      // A limit on a parent group binds its children too, so each level is read: for "/a/b" that
      // is Point/a/b, Point/a and Point itself.
      for (;;) {
        const std::string Dir = Rel.empty() || Rel == "/" ? Point : Point + Rel;
        const int32_t Quota = QuotaAt(Read, Dir, V2);
        if (Quota > 0 && (Best == 0 || Quota < Best)) Best = Quota;
        if (Rel.empty() || Rel == "/") break;
        const size_t Slash = Rel.find_last_of('/');
        Rel = Slash == std::string::npos || Slash == 0 ? "" : Rel.substr(0, Slash);
      }
    }
  }
  return Best;
}

int32_t UsableProcessors() {
  int32_t Count = 0;
  // The kernel answers EINVAL when the mask is too small for its processor count, so larger sizes
  // are tried, from 1024 up to 65536 bits.
  for (int Size = 1024; Size <= 1 << 16 && Count == 0; Size *= 4) {
    cpu_set_t* Set = CPU_ALLOC(Size);
    if (Set == nullptr) break;
    const size_t Bytes = CPU_ALLOC_SIZE(Size);
    if (::sched_getaffinity(0, Bytes, Set) == 0) Count = CPU_COUNT_S(Bytes, Set);
    CPU_FREE(Set);
    if (Count == 0 && errno != EINVAL) break;
  }
  if (Count <= 0) Count = static_cast<int32_t>(std::thread::hardware_concurrency());
  const int32_t Quota = CgroupCpuQuota([](const std::string& Path, std::string& Text) {
    std::ifstream In(Path);
    if (!In) return false;
    // Reads to the end of the stream, because files under /proc do not report their length in
    // advance.
    Text.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    return true;
  });
  // Count may still be 0 here, as hardware_concurrency may return 0 when it cannot tell; the quota
  // then stands alone.
  if (Quota > 0) Count = Count > 0 ? std::min(Count, Quota) : Quota;
  return std::max(Count, 1);
}

}  // namespace sfs
