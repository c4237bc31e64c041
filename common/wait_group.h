#pragma once
#include <condition_variable>
#include <mutex>

namespace common {

// Counts outstanding work; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

}  // namespace common
