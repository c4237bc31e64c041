#pragma once
// The launch wait: a wait counter that can be switched off. Its switch and the per-channel release
// marks are guarded by the launcher lock; the counter itself is thread-safe.
#include <atomic>

#include "common/wait_group.h"

namespace client {

class OstrelWaitGroup {
 public:
  void Add(int delta) {
    if (enabled) wg.Add(delta);
  }
  void Done() {
    if (enabled) wg.Done();
  }
  void Wait() {
    if (enabled) wg.Wait();
  }

  common::WaitGroup wg;
  std::atomic<bool> enabled{false};
};

}  // namespace client
