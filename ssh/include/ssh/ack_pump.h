#pragma once
// When the session sends an IGNORE only so that the node hears from it: while an exchange is under
// way, at least one segment every `kPeriod`, for `kSpan` after the last write that carried more than
// these IGNOREs.
//
// Why: the node's sshd runs without TCP_NODELAY (no terminal is requested) towards its TLS endpoint,
// so a small packet it makes while its last one is unacknowledged waits; that endpoint's kernel
// acknowledges on the back of its next write to sshd (our next packet) or after its delayed-ACK
// timer, 40 ms. Captured on the node over a 20 ms link: a new connection's CHANNEL_OPEN waited a
// whole round trip behind sshd's CLOSE of the connection before, and 16 connections of small
// requests saw holds of 8-40 ms, almost all released by our next packet. Our packet must therefore
// reach the node shortly after each of sshd's writes; those follow our own packets (its replies,
// its clients' next requests after our answers), so a few milliseconds of packets after each of
// ours cover them, and the node's RTT plays no part: the pump's packets travel the same way.
// Bulk needs none (the node's kernel acknowledges full segments at once), so the session counts as
// an exchange only a small write after a small read: answers, window adjustments, a close.
//
// Pure policy: no I/O, no clock of its own. Not thread-safe.
#include <chrono>

namespace ssh {

class AckPump {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::milliseconds(1);
  static constexpr Clock::duration kSpan = std::chrono::milliseconds(10);

  // A write to the node began at `now`; `exchange`: it carried more than the pump's IGNOREs.
  void wrote(Clock::time_point now, bool exchange) {
    lastWrite_ = now;
    if (exchange) lastExchange_ = now;
  }
  // Within the span after the last exchange: the pump has work to look at.
  bool active(Clock::time_point now) const { return started() && now < lastExchange_ + kSpan; }
  // An IGNORE is due: active, and nothing went to the node for a period.
  bool due(Clock::time_point now) const { return active(now) && now >= lastWrite_ + kPeriod; }
  // When to look again: a period after the last write, or a period from now when that has passed
  // (an IGNORE that has not left yet, a long write under way): never a spin.
  Clock::time_point next(Clock::time_point now) const {
    const Clock::time_point at = lastWrite_ + kPeriod;
    return at > now ? at : now + kPeriod;
  }

 private:
  bool started() const { return lastExchange_ != Clock::time_point::min(); }

  Clock::time_point lastWrite_ = Clock::time_point::min();
  Clock::time_point lastExchange_ = Clock::time_point::min();
};

}  // namespace ssh
