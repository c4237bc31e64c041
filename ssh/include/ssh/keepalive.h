#pragma once
// The keep-alive of one SSH connection, driven as a timer by the connection's event loop: a global
// request with want-reply under our private name; any reply, success or failure, means alive. The
// next request goes out one interval after the reply. A node that stops answering but keeps the TCP
// connection open would otherwise look connected for ever: kUnansweredIntervals intervals without
// a reply count as the connection lost.
#include <chrono>

#include "common/error.h"
#include "ostrellogging/logger.h"
#include "ssh/keepalive_request.h"
#include "ssh/libssh_handles.h"

namespace ssh {

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kUnansweredIntervals = 3;

  // The first request goes out on the first tick; the silence is counted from construction until
  // its reply. Its end is logged to `logger`.
  KeepAlive(std::chrono::milliseconds interval, ostrellogging::Logger& logger);

  // Sends the request when due, or collects its reply. Never blocks. Returns an error when no
  // reply came for too long: the connection is then lost (and the keep-alive has ended with that
  // error). The owner calls it when the timer of nextDue() fires and, while a reply is awaited,
  // whenever packets have come in, so that the reply sets the next request's time at once.
  common::Error tick(ssh_session session, Clock::time_point now);
  // When the loop must tick again at the latest: the next request, or while a reply is awaited,
  // when the silence becomes too long.
  Clock::time_point nextDue() const;
  bool awaitingReply() const { return running_ && awaitingReply_; }
  bool running() const { return running_; }
  // Ends the keep-alive with `why`, logged once.
  void fail(const common::Error& why);

 private:
  std::chrono::milliseconds interval_;
  ostrellogging::Logger& logger_;
  Clock::time_point due_;
  // The last reply, or the start: the silence that ends the connection is counted from here.
  Clock::time_point lastReply_;
  bool running_ = true;
  bool awaitingReply_ = false;
};

}  // namespace ssh
