#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sfs {
namespace {

TEST(WorkerPool, EveryTaskRunsOnceWhateverTheThreadCount) {
  for (int32_t Threads : {1, 2, 5}) {
    SCOPED_TRACE(Threads);
    TWorkerPool Pool(Threads);
    EXPECT_EQ(Pool.Threads(), Threads);
    for (int32_t Count : {0, 1, 3, 100}) {
      std::vector<std::atomic<int>> Runs(static_cast<size_t>(Count));
      Pool.ParallelFor(Count, [&](int32_t I) { ++Runs[static_cast<size_t>(I)]; });
      for (const auto& R : Runs) EXPECT_EQ(R.load(), 1);
    }
  }
  // Short jobs and longer ones in quick succession: a worker that wakes
  // only after its job ended must not take tasks of the next one while that
  // job is being set up (it then ran tasks that the others ran too).
  TWorkerPool Three(3);
  for (int Job = 0; Job < 20000; ++Job) {
    std::vector<std::atomic<int>> Runs(Job % 2 == 0 ? 2 : 50);
    Three.ParallelFor(static_cast<int32_t>(Runs.size()), [&](int32_t I) { ++Runs[static_cast<size_t>(I)]; });
    for (const auto& R : Runs) ASSERT_EQ(R.load(), 1) << "job " << Job;
  }
  // One thread runs everything in the caller, in order.
  TWorkerPool One(0);
  EXPECT_EQ(One.Threads(), 1);
  std::vector<int32_t> Order;
  const auto Caller = std::this_thread::get_id();
  One.ParallelFor(4, [&](int32_t I) {
    EXPECT_EQ(std::this_thread::get_id(), Caller);
    Order.push_back(I);
  });
  EXPECT_EQ(Order, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(WorkerPool, TheLowestFailingTaskIsRaisedAfterAllHaveRun) {
  TWorkerPool Pool(3);
  std::atomic<int> Ran{0};
  try {
    Pool.ParallelFor(20, [&](int32_t I) {
      ++Ran;
      if (I == 7 || I == 13) throw std::runtime_error("task " + std::to_string(I));
    });
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "task 7");
  }
  EXPECT_EQ(Ran.load(), 20);
  // The pool works on after a failure.
  std::atomic<int> Again{0};
  Pool.ParallelFor(10, [&](int32_t) { ++Again; });
  EXPECT_EQ(Again.load(), 10);
}

// A call from inside a job of the same pool runs in its caller, in order,
// whichever thread of the job makes it (the caller's own thread holds the
// pool then); a call while another thread's job holds the pool does too.
TEST(WorkerPool, ACallFromInsideAJobOrAnotherThreadRunsInItsCaller) {
  TWorkerPool Pool(3);
  std::atomic<int> Inner{0};
  std::atomic<int> Elsewhere{0};
  auto Nested = [&] {
    const auto Here = std::this_thread::get_id();
    std::vector<int32_t> Order;
    Pool.ParallelFor(3, [&](int32_t I) {
      if (std::this_thread::get_id() != Here) ++Elsewhere;
      Order.push_back(I);
      ++Inner;
    });
    EXPECT_EQ(Order, (std::vector<int32_t>{0, 1, 2}));
  };
  Pool.ParallelFor(8, [&](int32_t) { Nested(); });
  EXPECT_EQ(Inner.load(), 24);
  // The same from a lead and from helpers, and through a second pool's job.
  TWorkerPool Other(2);
  Pool.RunAlongside([&] { Other.ParallelFor(4, [&](int32_t) { Nested(); }); }, [&] { Nested(); });
  EXPECT_EQ(Inner.load(), 24 + 12 + 3 * Pool.Threads() - 3);
  EXPECT_EQ(Elsewhere.load(), 0);

  std::atomic<int> Total{0};
  std::thread Second([&] {
    for (int K = 0; K < 50; ++K) Pool.ParallelFor(5, [&](int32_t) { ++Total; });
  });
  for (int K = 0; K < 50; ++K) Pool.ParallelFor(5, [&](int32_t) { ++Total; });
  Second.join();
  EXPECT_EQ(Total.load(), 500);
}

// A queue of work the lead fills and everyone drains: the shape of a
// compressed import, where only the lead may read and write.
TEST(WorkerPool, RunAlongsideHelpsTheLeadAndEndsWithIt) {
  for (int32_t Threads : {1, 3}) {
    SCOPED_TRACE(Threads);
    TWorkerPool Pool(Threads);
    std::mutex Mutex;
    std::condition_variable Changed;
    int32_t Queued = 0, Taken = 0, Done = 0;
    bool Finished = false;
    std::atomic<int> ByHelpers{0};
    auto TakeOne = [&](std::unique_lock<std::mutex>& Lock) {
      ++Taken;
      Lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      Lock.lock();
      ++Done;
      Changed.notify_all();
    };
    const auto Caller = std::this_thread::get_id();
    Pool.RunAlongside(
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), Caller);
          std::unique_lock Lock(Mutex);
          while (Done < 40) {
            if (Queued < 40) {
              ++Queued;
              Changed.notify_all();
            } else if (Taken < Queued) {
              TakeOne(Lock);
            } else {
              Changed.wait(Lock);
            }
          }
          Finished = true;
          Changed.notify_all();
        },
        [&] {
          std::unique_lock Lock(Mutex);
          while (!Finished) {
            if (Taken < Queued) {
              TakeOne(Lock);
              ++ByHelpers;
            } else {
              Changed.wait(Lock);
            }
          }
        });
    EXPECT_EQ(Done, 40);
    if (Threads == 1) {
      EXPECT_EQ(ByHelpers.load(), 0);
    }
  }

  // The lead's failure comes first; a helper's comes when the lead ends well.
  TWorkerPool Pool(3);
  auto Raised = [&](bool LeadFails, bool HelperFails) {
    try {
      Pool.RunAlongside([&] { if (LeadFails) throw std::runtime_error("lead"); },
                        [&] { if (HelperFails) throw std::runtime_error("helper"); });
    } catch (const std::runtime_error& E) {
      return std::string(E.what());
    }
    return std::string("none");
  };
  EXPECT_EQ(Raised(true, true), "lead");
  EXPECT_EQ(Raised(false, true), "helper");
  EXPECT_EQ(Raised(false, false), "none");
}

}  // namespace
}  // namespace sfs
