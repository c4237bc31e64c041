#pragma once
// Runs one channel on an event loop thread of its own against an SSH server on 127.0.0.1, over a
// plain TCP link (in the product the link is the node's TLS stream), and records what it reports.
#include "netio/asio.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/channel.h"

namespace channel::testing {

struct RunnerOptions {
  int serverPort = 0;
  int remotePort = 0;
  int localPort = 1;
  std::shared_ptr<const ssh::UserKey> auth;
  int64_t maxRetries = 0;
  std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(30)};
  RetryPause::Policy retryPause{};
  ostrellogging::Logger* logger = &ostrellogging::_log;
};

class ChannelRunner {
 public:
  explicit ChannelRunner(const RunnerOptions& o) : work_(boost::asio::make_work_guard(io_)) {
    Settings s;
    s.name = std::to_string(o.serverPort);
    s.user = "root";
    s.key = o.auth;
    s.remotePort = o.remotePort;
    s.localHost = "localhost";
    s.localPort = std::to_string(o.localPort);
    s.maxRetries = o.maxRetries;
    s.keepAliveInterval = o.keepAliveInterval;
    s.retryPause = o.retryPause;
    s.setupTimeout = std::chrono::seconds(10);
    s.logger = o.logger;
    s.counters = counters;
    s.openNode = [port =
                      o.serverPort]() -> boost::asio::awaitable<common::Result<std::unique_ptr<NodeLink>>> {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(co_await boost::asio::this_coro::executor);
      boost::system::error_code ec;
      co_await socket->async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return common::errorf("dial: {}", ec.message());
      co_return std::unique_ptr<NodeLink>(
          std::make_unique<StreamLink<boost::asio::ip::tcp::socket>>(std::move(socket)));
    };
    Events events;
    events.up = [this] { record(common::Error()); };
    events.down = [this] {
      std::lock_guard lock(mutex_);
      ++downs_;
      changed_.notify_all();
    };
    events.gaveUp = [this](const common::Error& e) {
      record(e);
      std::lock_guard lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    };
    channel_ = Channel::start(io_.get_executor(), std::move(s), std::move(events));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ChannelRunner() {
    channel_->stop();
    work_.reset();
    channel_.reset();
    // The loop ends once the stopped channel has torn down its last attempt.
    thread_.join();
  }

  // Waits until the forward came up `count` times in all (false if the channel gave up first).
  bool waitEstablished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ups() >= count || finished_; }) && ups() >= count;
  }
  bool waitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }
  bool waitDowns(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return downs_ >= count; });
  }
  // Every report in order: no error for "up", the final error for "gave up".
  std::vector<common::Error> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int downs() {
    std::lock_guard lock(mutex_);
    return downs_;
  }

  std::shared_ptr<monitor::ChannelCounters> counters =
      std::make_shared<monitor::ChannelCounters>("lab-target:443");

 private:
  int ups() const {
    int n = 0;
    for (const auto& c : calls_) n += c ? 0 : 1;
    return n;
  }
  void record(const common::Error& e) {
    std::lock_guard lock(mutex_);
    calls_.push_back(e);
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Error> calls_;
  int downs_ = 0;
  bool finished_ = false;
};

}  // namespace channel::testing
