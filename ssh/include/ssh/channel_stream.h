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
      : counters_(std::move(counters)), channel_(std::move(channel)) {
    if (counters_) counters_->connectionOpened();
    channel_->countInto(counters_.get());
  }
  ~ChannelEnd() override {
    if (counters_) counters_->connectionClosed();
  }

  void readSome(boost::asio::mutable_buffer buffer, Handler handler) override {
    channel_->read_some(buffer, std::move(handler));
  }
  void writeSome(boost::asio::const_buffer buffer, Handler handler) override {
    channel_->write_some(buffer, std::move(handler));
  }
  void waitReadable(Handler handler) override { channel_->wait_readable(std::move(handler)); }
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return channel_->read_now(buffer, ec);
  }
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) override {
    return channel_->write_now(buffer, ec);
  }
  void shutdownSend() override { channel_->shutdown(); }
  void close() override { channel_->close(); }

 private:
  // Before the channel, which counts into them until it is gone.
  std::shared_ptr<monitor::ChannelCounters> counters_;
  std::unique_ptr<ForwardedChannel> channel_;
};

// The stream of a forwarded channel, on the transport's executor.
inline netio::InprocStream channelStream(std::unique_ptr<ForwardedChannel> channel,
                                         boost::asio::any_io_executor executor,
                                         std::shared_ptr<monitor::ChannelCounters> counters) {
  return netio::InprocStream(std::make_unique<ChannelEnd>(std::move(channel), std::move(counters)),
                             std::move(executor));
}

}  // namespace ssh
