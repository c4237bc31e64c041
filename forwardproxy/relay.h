#pragma once
// Two-way byte copy between two open streams, both directions at once on the caller's strand.
#include <array>
#include <functional>

#include "forwardproxy/dial.h"
#include "netio/tcp_copy.h"

namespace forwardproxy {

// The end of one side's stream is passed on to the other (half-close), so that neither direction
// waits forever for a peer that is already done. A TLS side gets it at the TCP level: a
// close_notify exchange would need the read that the other direction still has pending.
inline void shutdownSend(Tcp& s) {
  boost::system::error_code ec;
  s.shutdown(Tcp::shutdown_send, ec);
}
inline void shutdownSend(Tls& s) {
  shutdownSend(s.next_layer());
}
inline void shutdownReceive(Tcp& s) {
  boost::system::error_code ec;
  s.shutdown(Tcp::shutdown_receive, ec);
}
inline void shutdownReceive(Tls&) {}

// Copies until the source ends or a read or write fails; end of stream is not a failure.
template <typename Src, typename Dst>
Task<boost::system::error_code> copyStream(Src& src, Dst& dst) {
  std::array<char, 16 * 1024> buf;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await src.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(dst, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = {};
  shutdownSend(dst);
  shutdownReceive(src);
  co_return ec;
}

// Plain TCP both sides: large blocks per wake-up and no buffer held while the connection is idle.
inline Task<boost::system::error_code> copyStream(Tcp& src, Tcp& dst) {
  auto ec = co_await netio::copyTcp(src, dst);
  if (ec == asio::error::eof) ec = {};
  shutdownSend(dst);
  shutdownReceive(src);
  co_return ec;
}

using CopyFailure = std::function<void(const boost::system::error_code&)>;

// Returns when both directions have ended; closes nothing. Must run on the strand that owns both
// streams. `onFailure` sees each direction's failure.
template <typename A, typename B>
Task<void> relay(A& a, B& b, CopyFailure onFailure) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer otherDone(ex, asio::steady_timer::time_point::max());
  bool finished = false;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        auto ec = co_await copyStream(b, a);
        if (ec && onFailure) onFailure(ec);
        finished = true;
        otherDone.cancel();
      },
      asio::detached);
  auto ec = co_await copyStream(a, b);
  if (ec && onFailure) onFailure(ec);
  if (!finished) {
    boost::system::error_code ignored;
    co_await otherDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace forwardproxy
