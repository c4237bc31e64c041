#pragma once
// One direction of a relay without a buffer of its own, between TCP sockets and in-process streams
// (a forwarded SSH channel, ssh/forwarded_stream.h): it waits until the source is readable, reads
// up to 256 KiB into a per-thread buffer and hands it on at once. Only bytes the destination cannot
// take right away are copied into a buffer held until they are out. An idle connection therefore
// holds no buffer, and a busy one moves large blocks per wake-up. With a byte limit, the same copy
// carries an HTTP body of known length.
#include "netio/asio.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "netio/deadline.h"

namespace netio {

namespace detail {
inline constexpr std::size_t kTcpCopyBlock = 256 * 1024;

// Used only between two suspension points of one coroutine, so one per thread is enough.
inline char* tcpCopyBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kTcpCopyBlock);
  return buffer.get();
}

// The waiting and non-waiting steps of each kind of end.
inline void prepareNonWaiting(boost::asio::ip::tcp::socket& s, boost::system::error_code& ec) {
  s.non_blocking(true, ec);
}
// A stream without a socket that offers readiness and transfers without waiting
// (a forwarded SSH channel).
template <typename S>
concept NonWaitingStream = requires(S& s, boost::asio::mutable_buffer m, boost::asio::const_buffer c,
                                    boost::system::error_code& ec) {
  s.read_now(m, ec);
  s.write_now(c, ec);
};
template <NonWaitingStream S>
void prepareNonWaiting(S&, boost::system::error_code&) {}

template <typename Token>
auto asyncWaitReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}
template <NonWaitingStream S, typename Token>
auto asyncWaitReadable(S& s, Token&& token) {
  return s.async_wait_readable(std::forward<Token>(token));
}

inline std::size_t readNow(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b,
                           boost::system::error_code& ec) {
  return s.read_some(b, ec);
}
template <NonWaitingStream S>
std::size_t readNow(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  return s.read_now(b, ec);
}

inline std::size_t writeNow(boost::asio::ip::tcp::socket& s, boost::asio::const_buffer b,
                            boost::system::error_code& ec) {
  return s.write_some(b, ec);
}
template <NonWaitingStream S>
std::size_t writeNow(S& s, boost::asio::const_buffer b, boost::system::error_code& ec) {
  return s.write_now(b, ec);
}

// The streams these copies take.
template <typename S>
constexpr bool kCopiesWithoutBuffer = std::is_same_v<S, boost::asio::ip::tcp::socket> || NonWaitingStream<S>;

inline bool wouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}
}  // namespace detail

// How a bounded copy ended: the bytes the destination took, and the failure of each side (a source
// that ended early fails with eof).
struct CopyOutcome {
  std::uint64_t bytes = 0;
  boost::system::error_code readError;
  boost::system::error_code writeError;
};

// Copies `limit` bytes, or until `src` ends or a read or write fails. Never reads past `limit`, so
// what follows in `src` (a kept connection's next message) stays there. Each end is a TCP socket or
// an in-process stream. Each block read pushes `idle`'s deadline on.
template <typename Src, typename Dst>
boost::asio::awaitable<CopyOutcome> copyUpTo(Src& src, Dst& dst, std::uint64_t limit, IdleLimit idle = {}) {
  namespace asio = boost::asio;
  CopyOutcome out;
  detail::prepareNonWaiting(src, out.readError);
  if (!out.readError) detail::prepareNonWaiting(dst, out.writeError);
  std::vector<char> pending;
  while (!out.readError && !out.writeError && out.bytes < limit) {
    boost::system::error_code ec;
    co_await detail::asyncWaitReadable(src, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.readError = ec;
      break;
    }
    char* block = detail::tcpCopyBuffer();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(detail::kTcpCopyBlock, limit - out.bytes));
    const std::size_t got = detail::readNow(src, asio::buffer(block, want), ec);
    // Woken without data (another reader was faster, or a spurious wake-up).
    if (detail::wouldBlock(ec)) continue;
    if (ec) {
      out.readError = ec;
      break;
    }
    idle.moved();
    std::size_t put = detail::writeNow(dst, asio::buffer(block, got), ec);
    if (detail::wouldBlock(ec)) {
      ec = {};
      put = 0;
    }
    if (ec) {
      out.writeError = ec;
      break;
    }
    out.bytes += put;
    if (put == got) continue;
    pending.assign(block + put, block + got);
    co_await asio::async_write(dst, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.writeError = ec;
      break;
    }
    out.bytes += pending.size();
    // Its storage goes too (`= {}` would keep it): a connection that was once slow to take a block
    // would hold that block's room for the rest of its life.
    pending = std::vector<char>();
  }
  co_return out;
}

// Copies until `src` ends or a read or write fails. Returns the failure; end of stream is eof.
// Each end is a TCP socket or an in-process stream.
template <typename Src, typename Dst>
boost::asio::awaitable<boost::system::error_code> copyWithoutBuffer(Src& src, Dst& dst, IdleLimit idle = {}) {
  const CopyOutcome out = co_await copyUpTo(src, dst, std::numeric_limits<std::uint64_t>::max(), idle);
  co_return out.readError ? out.readError : out.writeError;
}

}  // namespace netio
