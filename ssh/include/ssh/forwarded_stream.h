#pragma once
// A channel the node forwarded to us (a connection to its remote forward), as a plain Asio byte
// stream on the session's executor: async_read_some / async_write_some with any completion token,
// shutdown of the send side as EOF, close. The relay and the local proxies serve it like an accepted
// socket. It counts the bytes it carries into the channel's counters, and itself as an open
// connection while it lives.
//
// The channel's receive window is the back-pressure: the node may send only as far as what the
// reader took. A read pending when data arrives gets it straight from the decrypted packet (one
// copy); data that finds no read waits in the channel, within the window. A write takes what the
// node's window allows and completes once that is queued for the node.
//
// One read (or wait) and one write may be pending at a time; handlers never run inside the call
// that started them. The stream may outlive its session: its operations then fail.
#include <array>
#include <memory>

#include "monitor/counters.h"
#include "netio/asio.h"
#include "netio/completion.h"
#include "ssh/protocol.h"

namespace ssh {

class SessionCore;

namespace detail {

// A handler as a completion that runs it later, posted to its own executor (or `fallback`).
template <typename Handler>
netio::Completion posted(Handler handler, const boost::asio::any_io_executor& fallback) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  return [executor, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
    boost::asio::post(executor, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  };
}

// The stream's state, shared with the operations it posts.
class ChannelLink final : public ChannelObserver, public std::enable_shared_from_this<ChannelLink> {
 public:
  using Handler = netio::Completion;
  static constexpr std::size_t kMaxPieces = 8;
  struct Pieces {
    std::array<boost::asio::const_buffer, kMaxPieces> buffers;
    std::size_t count = 0;
  };

  ChannelLink(std::weak_ptr<SessionCore> session, ChannelId id, boost::asio::any_io_executor executor,
              std::shared_ptr<monitor::ChannelCounters> counters);
  ~ChannelLink();
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  // Registers with the session; separate from the constructor, which cannot share itself yet.
  void attach();

  void read(boost::asio::mutable_buffer buffer, Handler handler);
  void waitReadable(Handler handler);
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  void write(const Pieces& pieces, Handler handler);
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec);
  void shutdownSend();
  void close();
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // ChannelObserver
  std::size_t onData(ByteView data) override;
  void onChange() override;

 private:
  // Completes what can complete now; the handlers run later, posted.
  void service();
  void complete(Handler& handler, boost::system::error_code ec, std::size_t bytes);
  // One attempt of the pending write; true when it is done (taken or failed).
  bool tryWrite();

  std::weak_ptr<SessionCore> session_;
  ChannelId id_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<monitor::ChannelCounters> counters_;
  bool closed_ = false;
  bool retryPosted_ = false;
  // The pending read (or wait, with waitOnly_): filled by onData while it is pending.
  boost::asio::mutable_buffer readBuffer_;
  Handler readHandler_;
  bool waitOnly_ = false;
  Pieces writePieces_;
  Handler writeHandler_;
  // Small pieces of one write join here, to leave as one packet.
  Bytes joined_;
};

}  // namespace detail

class ForwardedStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit ForwardedStream(std::shared_ptr<detail::ChannelLink> link) : link_(std::move(link)) {}
  ForwardedStream(ForwardedStream&&) noexcept = default;
  ForwardedStream& operator=(ForwardedStream&& other) noexcept {
    if (this != &other) {
      if (link_) link_->close();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~ForwardedStream() {
    if (link_) link_->close();
  }

  executor_type get_executor() const { return link_->executor(); }

  // Completes with some bytes, or with eof once the node's side has ended.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [link = link_](auto handler, asio::mutable_buffer first) {
          link->read(first, detail::posted(std::move(handler), link->executor()));
        },
        token, firstNonEmpty(buffers));
  }

  // Completes with the bytes taken (at least one unless all buffers are empty), or a failure
  // (broken_pipe once the channel is closed).
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    detail::ChannelLink::Pieces pieces;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && pieces.count < pieces.buffers.size(); ++it) {
      const asio::const_buffer piece = *it;
      if (piece.size() > 0) pieces.buffers[pieces.count++] = piece;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [link = link_](auto handler, const detail::ChannelLink::Pieces& p) {
          link->write(p, detail::posted(std::move(handler), link->executor()));
        },
        token, pieces);
  }

  // Readiness and transfers without waiting, for a relay that holds no buffer while idle.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [link = link_](auto handler) {
          link->waitReadable(detail::posted(std::move(handler), link->executor()));
        },
        token);
  }
  std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    return link_->readNow(buffer, ec);
  }
  std::size_t write_now(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return link_->writeNow(buffer, ec);
  }

  // The socket calls the proxies make on a connection; neither fails.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (link_ && what != boost::asio::socket_base::shutdown_receive) link_->shutdownSend();
  }
  // Pending and later operations end: a read with eof, a write with broken_pipe.
  void close(boost::system::error_code& ec) {
    ec = {};
    if (link_) link_->close();
  }
  void close() {
    if (link_) link_->close();
  }

 private:
  template <typename MutableBuffers>
  static boost::asio::mutable_buffer firstNonEmpty(const MutableBuffers& buffers) {
    namespace asio = boost::asio;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers); it != end;
         ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() > 0) return b;
    }
    return {};
  }

  std::shared_ptr<detail::ChannelLink> link_;
};

// The relay's ends of a forwarded stream, as for netio's in-process stream. A read side needs no
// shutdown: the channel stops delivering once the node has ended.
inline void shutdownSend(ForwardedStream& s) {
  boost::system::error_code ignored;
  s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
inline void shutdownReceive(ForwardedStream&) {}
inline void close(ForwardedStream& s) {
  s.close();
}

}  // namespace ssh
