#pragma once
// How much a forwarded channel lets the node send ahead of what its reader took: the receive window
// (RFC 4254 section 5.2). One stream carries at most window ÷ round trip, so a fixed window that
// fills a short link leaves a long one mostly idle. Each channel starts at `initial` and doubles
// while its reader keeps it full (it takes about a window per round trip), up to `perChannel` and
// to what `total` leaves across the connection's channels; it halves while the reader takes less
// than a quarter of it per round trip, and falls back to `initial` after a pause. The window stays
// the back-pressure: only what the reader took is given back to the node.
//
// Pure policy: no I/O, no clock of its own; the caller gives the time and the round trip (measured
// by the keep-alive). Not thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ssh {

struct WindowLimits {
  uint32_t initial = 2 * 1024 * 1024;
  uint32_t perChannel = 16 * 1024 * 1024;
  // The growth beyond `initial` of all channels of a connection together.
  uint64_t total = 128 * 1024 * 1024;
};

// The growth shared by all channels of one connection.
class WindowBudget {
 public:
  explicit WindowBudget(uint64_t total) : total_(total) {}
  // Up to `wanted` bytes of growth, as far as the budget reaches.
  uint64_t take(uint64_t wanted);
  void give(uint64_t amount) { used_ -= amount < used_ ? amount : used_; }
  uint64_t used() const { return used_; }

 private:
  uint64_t total_;
  uint64_t used_ = 0;
};

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget` must outlive the window, or release() be called before it goes.
  ReceiveWindow(const WindowLimits& limits, WindowBudget& budget);
  ReceiveWindow(ReceiveWindow&& other) noexcept;
  ReceiveWindow& operator=(ReceiveWindow&&) = delete;
  ReceiveWindow(const ReceiveWindow&) = delete;
  ~ReceiveWindow() { release(); }

  // The node sent `bytes`: false when that is beyond what it was given (a protocol error).
  bool received(uint32_t bytes);
  // The reader took `bytes` at `now`; `rtt` is the connection's round trip (zero: not known yet, no
  // growth). Returns the window adjustment to send now, 0 for none yet: small adjustments wait
  // until they are worth a packet.
  uint32_t consumed(std::size_t bytes, Clock::time_point now, Clock::duration rtt);
  // Gives this channel's growth back to the budget (the channel is gone).
  void release();

  // The window the node was given at the open.
  uint32_t initial() const { return limits_.initial; }
  // The window the node is kept at: what it may send plus what the reader has not taken.
  uint32_t size() const { return size_; }
  // What the node may still send.
  uint32_t open() const { return open_; }
  // Received and not taken yet.
  uint64_t buffered() const { return buffered_; }

 private:
  void resize(Clock::time_point now, Clock::duration rtt);

  WindowLimits limits_;
  WindowBudget* budget_;
  uint32_t size_;
  uint32_t open_;
  uint64_t buffered_ = 0;
  // The reader's pace: bytes taken since epochStart_.
  bool measuring_ = false;
  Clock::time_point epochStart_{};
  uint64_t epochTaken_ = 0;
};

}  // namespace ssh
