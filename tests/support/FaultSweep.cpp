/*
 * Reruns one operation with the fault placed one transfer later each time, and records how each
 * faulted run ended until a run meets no fault.
 */
#include "support/FaultSweep.h"

#include "platform/Exception.h"

namespace sfs {

std::vector<std::string> FaultSweep(int Limit, const std::function<TFaultPlan&()>& Prepare,
                                    const std::function<bool()>& Operation) {
  std::vector<std::string> Seen;
  for (int K = 1; K < Limit; ++K) {
    TFaultPlan& Plan = Prepare();
    // Calls already includes the transfers Prepare made, so the countdown starts after them: with
    // Calls at 5 and K at 2, the 7th transfer fails.
    Plan.FailAfter = Plan.Calls + K;
    bool Ok = false;
    std::string Text;
    try {
      Ok = Operation();
    } catch (const Exception& E) {
      Text = E.what();
    }
    if (Plan.Faults == 0) {
      if (!Ok) Seen.push_back(Text.empty() ? kSweepFalseWithoutFault : Text);
      return Seen;
    }
    Seen.push_back(!Text.empty() ? Text : Ok ? kSweepSucceededAfterFault : kSweepFalse);
  }
  Seen.push_back(kSweepNeverGotThrough);
  return Seen;
}

bool EveryFaultFailedCleanly(const std::vector<std::string>& Seen) {
  for (const std::string& S : Seen)
    if (S == kSweepSucceededAfterFault || S == kSweepFalseWithoutFault || S == kSweepNeverGotThrough) return false;
  return true;
}

}  // namespace sfs
