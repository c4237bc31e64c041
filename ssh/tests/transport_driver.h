#pragma once
// Drives a Transport over a blocking TCP socket to a real server on 127.0.0.1, for the interop
// tests: what the session layer will do on the event loop, in a few lines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ssh/test_peers.h"
#include "ssh/transport.h"

namespace ssh::testing {

class TransportDriver {
 public:
  TransportDriver(int port, TransportSettings settings)
      : fd_(connectTo(port)), transport_(std::move(settings)) {}
  ~TransportDriver() {
    if (fd_ >= 0) ::close(fd_);
  }
  TransportDriver(const TransportDriver&) = delete;
  TransportDriver& operator=(const TransportDriver&) = delete;

  Transport& transport() { return transport_; }

  // Writes everything the transport has made ready.
  common::Error flush() {
    if (fd_ < 0) return common::makeError("not connected");
    while (transport_.hasOutput()) {
      Bytes out = transport_.takeOutput();
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t sent = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return common::makeError("send failed");
        at += static_cast<std::size_t>(sent);
      }
      transport_.recycle(std::move(out));
    }
    return {};
  }

  // The next service payload (copied), reading as needed until `timeout`.
  // Generous: a loaded two-core machine runs a Python peer beside every other test.
  common::Result<Bytes> next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto error = flush()) return error;
      auto payload = transport_.nextPayload();
      if (!payload) return payload.error();
      if (payload->has_value()) return Bytes((*payload)->begin(), (*payload)->end());
      if (auto error = flush()) return error;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return common::makeError("timed out waiting for the server");
      if (auto error = readSome(static_cast<int>(left.count())); error && error.message() != "nothing")
        return error;
    }
  }

  // Reads what has arrived within `waitMs` and handles it; service payloads are dropped.
  common::Error pump(int waitMs = 0) {
    if (auto error = flush()) return error;
    if (auto error = readSome(waitMs); error && error.message() != "nothing") return error;
    while (true) {
      auto payload = transport_.nextPayload();
      if (!payload) return payload.error();
      if (!payload->has_value()) break;
    }
    return flush();
  }

 private:
  common::Error readSome(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0) return common::makeError("nothing");
    const auto space = transport_.inputSpace();
    const ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
    if (got <= 0) return common::makeError("the server closed the connection");
    transport_.commitInput(static_cast<std::size_t>(got));
    return {};
  }

  int fd_;
  Transport transport_;
};

}  // namespace ssh::testing
