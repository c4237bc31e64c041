#pragma once
// The far end of an in-process stream in tests: takes every write whole and records it, ends reads
// at once, and reports its closing.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netio/inproc_stream.h"

namespace netio {

struct RecordingEnd final : InprocEnd {
  // `writes` must outlive the end; `onClose` runs once, at the first close.
  explicit RecordingEnd(std::vector<std::string>& writes, std::function<void()> onClose = {})
      : writes_(writes), onClose_(std::move(onClose)) {}

  void readSome(boost::asio::mutable_buffer, Handler h) override { h(boost::asio::error::eof, 0); }
  void writeSome(boost::asio::const_buffer b, Handler h) override {
    record(b);
    h({}, b.size());
  }
  void waitReadable(Handler h) override { h(boost::asio::error::eof, 0); }
  std::size_t readNow(boost::asio::mutable_buffer, boost::system::error_code& ec) override {
    ec = boost::asio::error::eof;
    return 0;
  }
  std::size_t writeNow(boost::asio::const_buffer b, boost::system::error_code& ec) override {
    ec = {};
    record(b);
    return b.size();
  }
  void shutdownSend() override {}
  void close() override {
    std::call_once(closed_, [this] {
      if (onClose_) onClose_();
    });
  }

 private:
  void record(boost::asio::const_buffer b) {
    writes_.emplace_back(static_cast<const char*>(b.data()), b.size());
  }

  std::vector<std::string>& writes_;
  std::function<void()> onClose_;
  std::once_flag closed_;
};

}  // namespace netio
