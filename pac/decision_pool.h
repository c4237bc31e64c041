#pragma once
// Threads for PAC decisions that may block (a script download, reachability checks). A thread starts
// only when a decision finds every started one busy, up to a limit, and leaves after it has been idle
// for a while: a session whose hosts' decisions are known, or that has had none for a while, holds
// no decision thread at all.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pac {

class DecisionPool {
 public:
  DecisionPool(int maxThreads, std::chrono::milliseconds idleTime);
  // Waits for the jobs that run; jobs that never started are dropped.
  ~DecisionPool();
  DecisionPool(const DecisionPool&) = delete;
  DecisionPool& operator=(const DecisionPool&) = delete;

  // Runs `job` on a pool thread; it waits its turn while every thread is taken.
  void post(std::function<void()> job);
  int threads() const;

 private:
  void run();
  // Joins the threads that have left (under the lock).
  void reapLocked();

  const int maxThreads_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> left_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pac
