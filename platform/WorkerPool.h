#pragma once
// A pool of worker threads for work that splits into independent pieces
// (compressing or decoding the blocks of a file). The caller's thread works
// too, so a pool of one thread runs everything in the caller, in order.

#include <cstdint>
#include <functional>
#include <memory>

namespace sfs {

class TWorkerPool {
 public:
  // Threads in all, the caller's included: at least 1, and fewer than asked
  // when the system gives no more (Threads() tells).
  explicit TWorkerPool(int32_t Threads);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  int32_t Threads() const { return FThreads; }

  // Runs Task(0) .. Task(Count - 1), each once, spread over the threads, and
  // returns when all have ended. When tasks throw, the others still run and
  // the exception of the lowest index is raised here. A call from inside a
  // job of this pool (a task, a Lead or a Helper, on whichever thread), or
  // while another thread's job holds the pool, runs every task in its
  // caller, in order.
  void ParallelFor(int32_t Count, const std::function<void(int32_t)>& Task);

  // Runs Lead on the caller's thread while each worker runs Helper, and
  // returns when all have ended: for work where one thread must do some of
  // it (the reads and writes) and any thread may do the rest. Lead must be
  // able to do the whole job alone, since without workers, or with the pool
  // busy or from inside a job of this pool, only Lead runs; a Helper must
  // return once Lead has ended, and may be run only after that. Lead's
  // exception is raised here first, then a Helper's.
  void RunAlongside(const std::function<void()>& Lead, const std::function<void()>& Helper);

  // The pool the library's streams use. Its size comes from SetSharedThreads,
  // else from SFS_THREADS, else the processors this process may use (UsableProcessors).
  static TWorkerPool& Shared();
  // Sets the shared pool's size (values below 1 mean the default); the pool
  // is made again at its next use. Not to be called while streams work.
  static void SetSharedThreads(int32_t Threads);
  // What the default size would be: SFS_THREADS when it is a positive number, else UsableProcessors().
  static int32_t DefaultThreads();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  int32_t FThreads;
};

}  // namespace sfs
