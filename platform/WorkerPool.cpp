#include "platform/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Processors.h"

namespace sfs {

namespace {

std::mutex SharedMutex;
std::unique_ptr<TWorkerPool> SharedPool;
int32_t SharedThreads = 0;  // 0: the default

// The pools whose job this thread is working in, innermost first: a call of
// such a pool from inside its own job runs in the caller (the job holds the
// pool, and a thread may not lock a mutex it owns).
struct TInsideJob {
  const void* Pool;
  const TInsideJob* Outer;
};
thread_local const TInsideJob* InsideJobs = nullptr;

bool InsideJobOf(const void* Pool) {
  for (const TInsideJob* J = InsideJobs; J != nullptr; J = J->Outer)
    if (J->Pool == Pool) return true;
  return false;
}

// Marks this thread as working in Pool's job while it lives.
class TJobMark {
 public:
  explicit TJobMark(const void* Pool) : FMark{Pool, InsideJobs} { InsideJobs = &FMark; }
  ~TJobMark() { InsideJobs = FMark.Outer; }
  TJobMark(const TJobMark&) = delete;
  TJobMark& operator=(const TJobMark&) = delete;

 private:
  TInsideJob FMark;
};

}  // namespace

struct TWorkerPool::TState {
  std::mutex Mutex;
  std::condition_variable Wake;   // workers: a job or the end
  std::condition_variable Done;   // caller: the last task ended
  std::mutex CallMutex;           // one job at a time
  std::vector<std::thread> Workers;
  bool Stop = false;
  uint64_t Generation = 0;
  // Between Start and the end of Finish. A worker joins a job only while it
  // is running: one that wakes after its job ended must not reach into the
  // next job's counters while that job is being set up.
  bool Active = false;
  // The job being run.
  std::atomic<const std::function<void(int32_t)>*> Task{nullptr};
  std::atomic<int32_t> Count{0};
  std::atomic<int32_t> Next{0};
  int32_t Busy = 0;  // workers inside the job
  std::vector<std::exception_ptr> Errors;

  void RunTasks() {
    for (int32_t I = Next.fetch_add(1); I < Count; I = Next.fetch_add(1)) {
      try {
        (*Task.load())(I);
      } catch (...) {
        std::lock_guard Lock(Mutex);
        Errors[static_cast<size_t>(I)] = std::current_exception();
      }
    }
  }

  // Hands tasks 0 .. Tasks - 1 of Job to the workers (the caller holds CallMutex).
  void Start(const std::function<void(int32_t)>& Job, int32_t Tasks) {
    {
      std::lock_guard Lock(Mutex);
      Task = &Job;
      Count = Tasks;
      Next = 0;
      Errors.assign(static_cast<size_t>(Tasks), nullptr);
      ++Generation;
      Active = true;
    }
    Wake.notify_all();
  }

  // Runs what no worker has taken, waits for the workers, and gives back
  // the exception of the lowest failed task (null when none failed).
  std::exception_ptr Finish() {
    RunTasks();
    std::unique_lock Lock(Mutex);
    Done.wait(Lock, [&] { return Busy == 0; });
    Active = false;
    Task = nullptr;
    Count = 0;
    std::exception_ptr First;
    for (const std::exception_ptr& E : Errors) {
      if (E) {
        First = E;
        break;
      }
    }
    Errors.clear();
    return First;
  }

  void WorkerLoop() {
    uint64_t Seen = 0;
    std::unique_lock Lock(Mutex);
    for (;;) {
      Wake.wait(Lock, [&] { return Stop || Generation != Seen; });
      if (Stop) return;
      Seen = Generation;
      if (!Active) continue;
      ++Busy;
      Lock.unlock();
      {
        const TJobMark Mark(this);
        RunTasks();
      }
      Lock.lock();
      if (--Busy == 0) Done.notify_all();
    }
  }
};

TWorkerPool::TWorkerPool(int32_t Threads) : FState(std::make_unique<TState>()), FThreads(std::max(Threads, 1)) {
  for (int32_t I = 1; I < FThreads; ++I) {
    try {
      FState->Workers.emplace_back([S = FState.get()] { S->WorkerLoop(); });
    } catch (const std::system_error&) {
      // The system gives no more threads: work with those it gave.
      FThreads = I;
      break;
    }
  }
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard Lock(FState->Mutex);
    FState->Stop = true;
  }
  FState->Wake.notify_all();
  for (std::thread& T : FState->Workers) T.join();
}

void TWorkerPool::ParallelFor(int32_t Count, const std::function<void(int32_t)>& Task) {
  if (Count <= 0) return;
  TState& S = *FState;
  auto RunHere = [&] {
    for (int32_t I = 0; I < Count; ++I) Task(I);
  };
  // One task, no workers, or a call from inside this pool's job: run here, in order.
  if (Count == 1 || S.Workers.empty() || InsideJobOf(&S)) return RunHere();
  // The pool busy with another caller's job: the same.
  std::unique_lock Call(S.CallMutex, std::try_to_lock);
  if (!Call.owns_lock()) return RunHere();
  const TJobMark Mark(&S);
  S.Start(Task, Count);
  if (std::exception_ptr Error = S.Finish()) std::rethrow_exception(Error);
}

void TWorkerPool::RunAlongside(const std::function<void()>& Lead, const std::function<void()>& Helper) {
  TState& S = *FState;
  if (S.Workers.empty() || InsideJobOf(&S)) return Lead();
  std::unique_lock Call(S.CallMutex, std::try_to_lock);
  if (!Call.owns_lock()) return Lead();
  const TJobMark Mark(&S);
  const std::function<void(int32_t)> Task = [&Helper](int32_t) { Helper(); };
  S.Start(Task, static_cast<int32_t>(S.Workers.size()));
  std::exception_ptr LeadError;
  try {
    Lead();
  } catch (...) {
    LeadError = std::current_exception();
  }
  // Helpers no worker has taken yet end at once now that Lead has.
  const std::exception_ptr HelperError = S.Finish();
  if (LeadError) std::rethrow_exception(LeadError);
  if (HelperError) std::rethrow_exception(HelperError);
}

int32_t TWorkerPool::DefaultThreads() {
  if (const char* Env = std::getenv("SFS_THREADS"); Env != nullptr && *Env != '\0') {
    char* End = nullptr;
    const long N = std::strtol(Env, &End, 10);
    if (End != nullptr && *End == '\0' && N > 0) return static_cast<int32_t>(std::min<long>(N, 1024));
  }
  return std::clamp<int32_t>(UsableProcessors(), 1, 1024);
}

TWorkerPool& TWorkerPool::Shared() {
  std::lock_guard Lock(SharedMutex);
  if (!SharedPool) SharedPool = std::make_unique<TWorkerPool>(SharedThreads > 0 ? SharedThreads : DefaultThreads());
  return *SharedPool;
}

void TWorkerPool::SetSharedThreads(int32_t Threads) {
  std::lock_guard Lock(SharedMutex);
  SharedThreads = std::max(Threads, 0);
  SharedPool.reset();
}

}  // namespace sfs
