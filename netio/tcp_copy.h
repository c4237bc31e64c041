#pragma once
// One direction of a TCP-to-TCP relay without a buffer of its own: it waits until the source is
// readable, reads up to 256 KiB into a per-thread buffer and writes it on at once. Only bytes the
// destination cannot take right away are copied into a buffer held until they are out. An idle
// connection therefore holds no buffer, and a busy one moves large blocks per wake-up.
#include "netio/asio.h"

#include <memory>
#include <vector>

namespace netio {

namespace detail {
inline constexpr std::size_t kTcpCopyBlock = 256 * 1024;

// Used only between two suspension points of one coroutine, so one per thread is enough.
inline char* tcpCopyBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kTcpCopyBlock);
  return buffer.get();
}
}  // namespace detail

// Copies until `src` ends or a read or write fails. Returns the failure; end of stream is eof.
inline boost::asio::awaitable<boost::system::error_code> copyTcp(boost::asio::ip::tcp::socket& src,
                                                                 boost::asio::ip::tcp::socket& dst) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  src.non_blocking(true, ec);
  if (!ec) dst.non_blocking(true, ec);
  std::vector<char> pending;
  while (!ec) {
    co_await src.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    char* block = detail::tcpCopyBuffer();
    const std::size_t got = src.read_some(asio::buffer(block, detail::kTcpCopyBlock), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};  // woken without data (another reader was faster, or a spurious wake-up)
      continue;
    }
    if (ec) break;
    std::size_t put = dst.write_some(asio::buffer(block, got), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      put = 0;
    }
    if (ec || put == got) continue;
    pending.assign(block + put, block + got);
    co_await asio::async_write(dst, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
    pending = {};
  }
  co_return ec;
}

}  // namespace netio
