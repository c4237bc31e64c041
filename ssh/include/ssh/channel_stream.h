#pragma once
// A forwarded SSH channel as an in-process byte stream (netio/inproc_stream.h): the local proxy
// serves it like an accepted connection and the relay carries it like a socket. It counts what it
// carries for the channel's monitoring, and counts itself as an open connection while it lives.
#include <memory>

#include "monitor/counters.h"
#include "netio/inproc_stream.h"
#include "ssh/transport_pair.h"

namespace ssh {

class ChannelEnd final : public netio::InprocEnd {
 public:
  // `counters` may be null.
  ChannelEnd(std::unique_ptr<ForwardedChannel> channel, std::shared_ptr<monitor::ChannelCounters> counters)
      : channel_(std::move(channel)), counters_(std::move(counters)) {
    if (counters_) counters_->connectionOpened();
  }
  ~ChannelEnd() override {
    if (counters_) counters_->connectionClosed();
  }

  void readSome(boost::asio::mutable_buffer buffer, Handler handler) override {
    if (!counters_) return channel_->read_some(buffer, std::move(handler));
    channel_->read_some(buffer, [counters = counters_, handler = std::move(handler)](auto ec, std::size_t n) {
      if (!ec) counters->addFromLab(n);
      handler(ec, n);
    });
  }
  void writeSome(boost::asio::const_buffer buffer, Handler handler) override {
    if (!counters_) return channel_->write_some(buffer, std::move(handler));
    channel_->write_some(buffer,
                         [counters = counters_, handler = std::move(handler)](auto ec, std::size_t n) {
                           if (!ec) counters->addToLab(n);
                           handler(ec, n);
                         });
  }
  void waitReadable(Handler handler) override { channel_->wait_readable(std::move(handler)); }
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    const std::size_t n = channel_->read_now(buffer, ec);
    if (n && counters_) counters_->addFromLab(n);
    return n;
  }
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) override {
    const std::size_t n = channel_->write_now(buffer, ec);
    if (n && counters_) counters_->addToLab(n);
    return n;
  }
  void shutdownSend() override { channel_->shutdown(); }
  void close() override { channel_->close(); }

 private:
  std::unique_ptr<ForwardedChannel> channel_;
  std::shared_ptr<monitor::ChannelCounters> counters_;
};

// The stream of a forwarded channel, on the transport's executor.
inline netio::InprocStream channelStream(std::unique_ptr<ForwardedChannel> channel,
                                         boost::asio::any_io_executor executor,
                                         std::shared_ptr<monitor::ChannelCounters> counters) {
  return netio::InprocStream(std::make_unique<ChannelEnd>(std::move(channel), std::move(counters)),
                             std::move(executor));
}

}  // namespace ssh
