/*
 * Keeps one plan per listed folder and a single queue that one worker thread empties. Listed
 * stores the order of the files, Read compares each position with the last one and queues the
 * files after it, and Work hands them to the fetch callback. FLock guards the plans, the queue and
 * the flags, but is released during a fetch.
 */
#include "tools/sfs/FolderReadAhead.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace sfs::cli {

TFolderReadAhead::TFolderReadAhead(TFetch Fetch, TLimits Limits) : FFetch(std::move(Fetch)), FLimits(Limits) {
  // Signals go to the thread that serves: it must wake to end the mount.
  sigset_t All;
  sigset_t Before;
  ::sigfillset(&All);
  ::pthread_sigmask(SIG_BLOCK, &All, &Before);
  // A new thread inherits the signal mask of its creator, so signals are blocked around this line
  // and the caller's mask is put back afterwards.
  FThread = std::thread([this] { Work(); });
  ::pthread_sigmask(SIG_SETMASK, &Before, nullptr);
}

TFolderReadAhead::~TFolderReadAhead() {
  RequestStop();
  FThread.join();
}

// Listing a folder again starts its plan afresh; a new folder beyond the limit pushes out the one
// listed longest ago.
void TFolderReadAhead::Listed(int32_t Folder, std::vector<TFile> Files) {
  std::lock_guard Lock(FLock);
  if (FPlans.size() >= FLimits.Folders && FPlans.find(Folder) == FPlans.end()) {
    auto Oldest = std::min_element(FPlans.begin(), FPlans.end(),
                                   [](const auto& A, const auto& B) { return A.second.Stamp < B.second.Stamp; });
    if (Oldest != FPlans.end()) FPlans.erase(Oldest);
  }
  TPlan& Plan = FPlans[Folder];
  Plan = TPlan{};
  Plan.Files = std::move(Files);
  Plan.Stamp = ++FClock;
  for (size_t I = 0; I < Plan.Files.size() && Plan.FirstFile == SIZE_MAX; ++I)
    if (!Plan.Files[I].IsFolder) Plan.FirstFile = I;
}

void TFolderReadAhead::Read(int32_t Folder, size_t Position) {
  std::lock_guard Lock(FLock);
  if (FStop) return;
  auto It = FPlans.find(Folder);
  if (It == FPlans.end()) return;
  TPlan& Plan = It->second;
  if (Position >= Plan.Files.size()) return;
  // After a read at 5, one at 9 counts as onwards, while one at 5 or 3 queues nothing.
  const bool Onwards = Plan.LastRead == SIZE_MAX ? Position == Plan.FirstFile : Position > Plan.LastRead;
  Plan.LastRead = Position;
  // Asked for before its turn came: the request reads it.
  if (Position < Plan.Queued) std::erase(FQueue, Plan.Files[Position].Index);
  if (!Onwards) return;
  const size_t End = std::min(Plan.Files.size(), Position + 1 + FLimits.Files);
  size_t Next = std::max(Plan.Queued, Position + 1);
  int64_t Bytes = 0;
  // The byte limit is tested before a file is added, so the last one may overshoot it. Skipped
  // entries still advance Next and are not looked at again.
  for (; Next < End && Bytes < FLimits.Bytes && FQueue.size() < FLimits.Files; ++Next) {
    const TFile& File = Plan.Files[Next];
    if (File.IsFolder || File.Size > FLimits.LargestFile) continue;
    FQueue.push_back(File.Index);
    Bytes += File.Size;
  }
  Plan.Queued = std::max(Plan.Queued, Next);
  FWake.notify_one();
}

void TFolderReadAhead::RequestStop() {
  std::lock_guard Lock(FLock);
  FStop = true;
  FQueue.clear();
  FWake.notify_one();
}

bool TFolderReadAhead::Stopped() {
  std::lock_guard Lock(FLock);
  return FStop && !FBusy;
}

void TFolderReadAhead::Drain() {
  std::unique_lock Lock(FLock);
  // Work pops an index and sets FBusy under one hold of the lock, so a file about to be fetched
  // cannot be missed here.
  FDone.wait(Lock, [this] { return FQueue.empty() && !FBusy; });
}

void TFolderReadAhead::Work() {
  std::unique_lock Lock(FLock);
  for (;;) {
    FWake.wait(Lock, [this] { return FStop || !FQueue.empty(); });
    if (FStop) break;
    const int32_t Index = FQueue.front();
    FQueue.pop_front();
    FBusy = true;
    // Released so that Read and RequestStop do not wait for a slow fetch.
    Lock.unlock();
    try {
      FFetch(Index);
    } catch (...) {
      // A file that cannot be fetched is read when it is asked for.
    }
    Lock.lock();
    FBusy = false;
    if (FQueue.empty()) FDone.notify_all();
  }
  // Wakes a Drain still waiting when a stop ends the loop.
  FDone.notify_all();
}

}  // namespace sfs::cli
