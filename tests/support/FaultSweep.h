#pragma once
// The fault countdown: fail the 1st, 2nd, ... transfer of an operation until
// it gets through, and collect how each failed run ended. Every injected
// fault must surface through the operation's own channel (false or a raised
// text), never as success.

#include <functional>
#include <string>
#include <vector>

#include "support/FaultyFile.h"

namespace sfs {

inline constexpr const char* kSweepFalse = "false";
inline constexpr const char* kSweepSucceededAfterFault = "success after a fault";
inline constexpr const char* kSweepFalseWithoutFault = "false without a fault";
inline constexpr const char* kSweepNeverGotThrough = "never got through";

// For K = 1, 2, ... below Limit: Prepare sets up afresh and returns the plan
// its host files share; the Kth transfer after those Prepare made then fails
// while Operation runs. Stops at the first run that meets no fault. Returns,
// in order, what each run ended in when it was not a clean success: the text
// raised (an Exception), kSweepFalse, kSweepSucceededAfterFault,
// kSweepFalseWithoutFault, and kSweepNeverGotThrough last when Limit ran out.
std::vector<std::string> FaultSweep(int Limit, const std::function<TFaultPlan&()>& Prepare,
                                    const std::function<bool()>& Operation);

// True when Seen holds none of the sentinels: every fault failed the
// operation through its own channel, and it got through in the end.
bool EveryFaultFailedCleanly(const std::vector<std::string>& Seen);

}  // namespace sfs
