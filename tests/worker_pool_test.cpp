// The worker pool grows while every thread is busy and shrinks when idle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using corkboard::WorkerPool;

// A gate that jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool awaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WorkerPool, BlockedJobsNeverHoldUpANewOne) {
  WorkerPool pool({.floor = 1, .ceiling = 64, .idleTime = 200ms});
  Gate gate;
  const int blocked = 12;
  for (int i = 0; i < blocked; ++i) pool.submit([&] { gate.pass(); });
  // All of them run at once: each found no idle thread and got its own.
  ASSERT_TRUE(gate.awaitWaiting(blocked));
  EXPECT_EQ(pool.threadCount(), static_cast<size_t>(blocked));

  std::atomic<bool> ran = false;
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));

  gate.release();
  // Idle threads end, down to the floor.
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 1; }))
      << pool.threadCount() << " threads left";
  // And the survivor still works.
  std::atomic<int> count = 0;
  for (int i = 0; i < 100; ++i) pool.submit([&] { ++count; });
  EXPECT_TRUE(eventually([&] { return count.load() == 100; }));
}

TEST(WorkerPool, IdleThreadsAreReusedRatherThanNewOnesStarted) {
  WorkerPool pool({.floor = 2, .ceiling = 64, .idleTime = 10s});
  std::atomic<int> count = 0;
  for (int round = 0; round < 50; ++round) {
    pool.submit([&] { ++count; });
    ASSERT_TRUE(eventually([&] { return count.load() == round + 1; }));
    std::this_thread::sleep_for(1ms);  // let the thread get back to waiting
  }
  // One job at a time needs one thread (two, should a submit ever beat the
  // previous thread back to its wait); a thread per job would make fifty.
  EXPECT_LE(pool.threadCount(), 2u);
}

TEST(WorkerPool, AtTheCeilingJobsQueueAndAllRun) {
  WorkerPool pool({.floor = 1, .ceiling = 2, .idleTime = 10s});
  Gate gate;
  std::atomic<int> done = 0;
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      gate.pass();
      ++done;
    });
  }
  ASSERT_TRUE(gate.awaitWaiting(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.threadCount(), 2u);
  EXPECT_EQ(done.load(), 0);
  gate.release();
  EXPECT_TRUE(eventually([&] { return done.load() == 6; }));
}

}  // namespace
