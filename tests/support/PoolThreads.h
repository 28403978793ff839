#pragma once

#include <cstdint>

#include "platform/WorkerPool.h"

namespace sfs {

// Sets the shared worker pool's size for one test, and the default back after it.
class TPoolThreads {
 public:
  explicit TPoolThreads(int32_t Threads) { TWorkerPool::SetSharedThreads(Threads); }
  ~TPoolThreads() { TWorkerPool::SetSharedThreads(0); }
  TPoolThreads(const TPoolThreads&) = delete;
  TPoolThreads& operator=(const TPoolThreads&) = delete;
};

}  // namespace sfs
