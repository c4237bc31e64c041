#pragma once
// A forwarded SSH channel as an Asio byte stream (async_read_some / async_write_some), so that the
// program's one relay (netio/relay.h) carries it like a socket. It counts what it carries for the
// channel's monitoring, and counts itself as an open connection while it lives.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>

#include "monitor/counters.h"
#include "ssh/transport_pair.h"

namespace reversessh {

class ChannelStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `counters` may be null. Lives on the transport's executor, like the channel.
  ChannelStream(std::unique_ptr<ForwardedChannel> channel, executor_type executor,
                std::shared_ptr<monitor::ChannelCounters> counters)
      : channel_(std::move(channel)), executor_(std::move(executor)), counters_(std::move(counters)) {
    if (counters_) counters_->connectionOpened();
  }
  ~ChannelStream() {
    if (counters_) counters_->connectionClosed();
  }
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          channel_->read_some(buffer, wrap(std::move(handler), [counters = counters_](std::size_t n) {
                                if (counters) counters->addFromLab(n);
                              }));
        },
        token, firstBuffer(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          channel_->write_some(buffer, wrap(std::move(handler), [counters = counters_](std::size_t n) {
                                 if (counters) counters->addToLab(n);
                               }));
        },
        token, firstBuffer(buffers));
  }

  // Nothing more will be written (EOF to the peer).
  void shutdownSend() { channel_->shutdown(); }
  void close() { channel_->close(); }

 private:
  template <typename Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    return *boost::asio::buffer_sequence_begin(buffers);
  }

  // ForwardedChannel takes copyable callbacks and completes them on the transport's executor, which
  // is this stream's: the handler (move-only, e.g. a coroutine's) is held and called there.
  template <typename Handler, typename Count>
  static ForwardedChannel::Handler wrap(Handler handler, Count count) {
    auto held = std::make_shared<Handler>(std::move(handler));
    return [held, count](boost::system::error_code ec, std::size_t n) {
      if (!ec) count(n);
      std::move (*held)(ec, n);
    };
  }

  std::unique_ptr<ForwardedChannel> channel_;
  executor_type executor_;
  std::shared_ptr<monitor::ChannelCounters> counters_;
};

// The relay's ends of a channel stream (found by argument-dependent lookup).
inline void shutdownSend(ChannelStream& s) {
  s.shutdownSend();
}
inline void shutdownReceive(ChannelStream&) {}
inline void close(ChannelStream& s) {
  s.close();
}

}  // namespace reversessh
