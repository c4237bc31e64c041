#pragma once
// Hooks for tests: shorten the timers and reset the process-wide report state.
#include <chrono>

namespace serviceconnector::testing {

void setPingInterval(std::chrono::milliseconds interval);
void setRequestTimeLimit(std::chrono::milliseconds limit);
// Back to "reports held" (the full status report not yet attempted).
void resetStatusSent();

}  // namespace serviceconnector::testing
