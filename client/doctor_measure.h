#pragma once
// `doctor --measure`: per node of the session, a new connection of its own timed stage by stage
// (TCP connect, TLS handshake, SSH handshake), the keep-alive's round trip, and the upload rate the
// path carries; each on a line of its own after the doctor's, then the line naming the slowest stage.
// Users' scripts read these lines: their wording stays as it is.
#include <chrono>
#include <cstddef>
#include <string>

namespace client {

// What one node's measurement found, for the closing line.
struct PathTimes {
  using Duration = std::chrono::steady_clock::duration;
  Duration tcp{}, tls{}, ssh{};
  Duration roundTrip{};  // the median
  double uploadBytesPerSecond = 0;
};

// The window a node usually grants a forwarded channel for what we send: one channel carries at
// most this much per round trip, whatever the path could.
inline constexpr std::size_t kTypicalChannelWindow = 2 * 1024 * 1024;

// The text after "slowest stage: ": the stage with the largest share of a new connection's setup,
// in round trips too, and what bounds a channel's upload: the path, or the window per round trip.
std::string slowestStageText(const PathTimes& times);

// Measures every node of the session that the doctor opened, one after the other, and logs the
// lines. A stage that fails logs its error and the node's later stages are skipped.
void measureNodes();

}  // namespace client
