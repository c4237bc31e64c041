#pragma once
// The graceful drain of a session (--drain-timeout), on the first SIGTERM or SIGINT (`stop` sends
// SIGTERM): every node is asked to cancel its remote forward, so that it sends no new connection,
// and the connections already open may finish for up to the drain time. The drain's own lines are
// logged here; marking the session not ready and ending the process are the caller's.
#include <chrono>
#include <cstdint>
#include <functional>

namespace client {

struct DrainSteps {
  // Asks every channel's node to cancel its forward; calls back (from any thread) once all answered.
  std::function<void(std::function<void()> cancelled)> cancelForwards;
  // Forwarded connections open now.
  std::function<uint64_t()> openConnections;
};

// Runs the drain on the event loop. `finished` runs once, on the loop: when no connection is open
// any more after every node has answered the cancel (a connection the node opened before it saw the
// cancel has arrived by then), or when `limit` has passed.
void startDrain(std::chrono::milliseconds limit, DrainSteps steps, std::function<void()> finished);

// A second signal ends the drain: logs how many connections it leaves.
void drainCutShort(uint64_t openConnections);

}  // namespace client
