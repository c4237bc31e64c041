#pragma once
// Waits for what another thread makes true: a connection's end or a count that the event loop
// updates a moment after the event the test saw.
#include <chrono>
#include <thread>

namespace testsupport {

// True as soon as `condition` holds; false if it still does not after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace testsupport
