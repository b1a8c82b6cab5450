#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corkboard {

// Threads for work that may block (request handlers: a lock held by another
// request, a ~250 ms password hash, a slow image fetch, a busy database).
//
// A job never waits for a free thread while the pool is below its ceiling:
// when every thread is busy, submit starts another one. Threads that stay
// idle longer than the idle time end, down to the floor, so a burst of slow
// requests does not leave its threads behind. At the ceiling, jobs queue and
// are taken in order as threads come free.
//
// Safe to use from any thread. The destructor does not wait: jobs already
// running finish on their own threads (which keep the pool's shared state
// alive), queued jobs that no thread has taken are dropped.
class WorkerPool {
 public:
  struct Limits {
    size_t floor = 2;  // threads kept however idle
    // Bounds the threads a flood of blocked requests can create; far above
    // what this system meets, and each idle one costs only its stack.
    size_t ceiling = 4096;
    std::chrono::milliseconds idleTime = std::chrono::seconds(10);
  };

  WorkerPool();
  explicit WorkerPool(Limits limits);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A job must not throw.
  using Job = std::move_only_function<void()>;
  void submit(Job job);

  // Threads alive right now (running or idle), for tests and diagnostics.
  size_t threadCount() const;

 private:
  struct State;
  static void workerLoop(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
};

}  // namespace corkboard
