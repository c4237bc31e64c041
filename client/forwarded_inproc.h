#pragma once
// A forwarded SSH channel as the local proxies' in-process stream, until they take the channel's
// own stream type.
#include "netio/inproc_stream.h"
#include "ssh/forwarded_stream.h"

namespace client {

class ForwardedEnd final : public netio::InprocEnd {
 public:
  explicit ForwardedEnd(ssh::ForwardedStream stream) : stream_(std::move(stream)) {}
  void readSome(boost::asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(boost::asio::const_buffer buffer, Handler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }
  void waitReadable(Handler handler) override { stream_.async_wait_readable(std::move(handler)); }
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return stream_.read_now(buffer, ec);
  }
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) override {
    return stream_.write_now(buffer, ec);
  }
  void shutdownSend() override { ssh::shutdownSend(stream_); }
  void close() override { stream_.close(); }

 private:
  ssh::ForwardedStream stream_;
};

inline netio::InprocStream inprocStream(ssh::ForwardedStream stream) {
  auto executor = stream.get_executor();
  return netio::InprocStream(std::make_unique<ForwardedEnd>(std::move(stream)), std::move(executor));
}

}  // namespace client
