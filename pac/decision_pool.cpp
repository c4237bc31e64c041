#include "decision_pool.h"

#include <algorithm>

namespace pac {

DecisionPool::DecisionPool(int maxThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads), idleTime_(idleTime) {}

DecisionPool::~DecisionPool() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void DecisionPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  reapLocked();
  jobs_.push_back(std::move(job));
  // An idle thread takes it; otherwise a new one, while under the limit.
  if (idle_ > static_cast<int>(jobs_.size()) - 1) {
    wake_.notify_one();
  } else if (static_cast<int>(threads_.size()) < maxThreads_) {
    threads_.emplace_back([this] { run(); });
  }
}

int DecisionPool::threads() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size() - left_.size());
}

void DecisionPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool work = wake_.wait_for(lock, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!work) {
      // Idle for long enough: leave; the next post joins this thread.
      left_.push_back(std::this_thread::get_id());
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void DecisionPool::reapLocked() {
  for (auto id : left_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it has left its loop; this only waits for it to return
    threads_.erase(it);
  }
  left_.clear();
}

}  // namespace pac
