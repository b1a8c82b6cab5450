#include "platform/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corkboard {

struct WorkerPool::State {
  explicit State(Limits l) : limits(l) {}

  const Limits limits;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;
  size_t threads = 0;
  size_t waiting = 0;  // threads blocked in wait; each can take one queued job
  bool stopping = false;
};

WorkerPool::WorkerPool() : WorkerPool(Limits{}) {}

WorkerPool::WorkerPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

void WorkerPool::submit(Job job) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(job));
  // Every queued job is matched with a waiting thread; when there are fewer
  // waiting threads than jobs, this job needs a thread of its own.
  if (state_->waiting >= state_->queue.size() || state_->threads >= state_->limits.ceiling) {
    lock.unlock();  // so the woken thread does not block on the lock at once
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread(workerLoop, state_).detach();
  } catch (const std::system_error&) {
    // Out of threads for now: the job stays queued for a running thread.
    // With no thread at all it would never run, so run it here instead.
    lock.lock();
    --state_->threads;
    if (state_->threads == 0 && !state_->queue.empty()) {
      Job orphan = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      orphan();
    }
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void WorkerPool::workerLoop(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    while (s->queue.empty()) {
      if (s->stopping) {
        --s->threads;
        return;
      }
      ++s->waiting;
      bool woken = s->wake.wait_for(lock, s->limits.idleTime) == std::cv_status::no_timeout;
      --s->waiting;
      if (!woken && s->queue.empty() && s->threads > s->limits.floor) {
        --s->threads;
        return;
      }
    }
    Job job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace corkboard
