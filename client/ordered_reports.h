#pragma once
// Channel state reports to the service, sent one after another in the order they were made, by one
// worker of their own, so that a channel's thread never waits for the service. Sent out of order,
// a quick reconnect's "up" could reach the service before the "down" that preceded it, which would
// then stand as the channel's last state.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace client {

class OrderedReports {
 public:
  using Send = std::function<void(const std::string& address, bool connected)>;
  explicit OrderedReports(Send send) : send_(std::move(send)) {}
  ~OrderedReports();
  OrderedReports(const OrderedReports&) = delete;
  OrderedReports& operator=(const OrderedReports&) = delete;

  // Queues the report and returns at once.
  void post(const std::string& address, bool connected);

 private:
  void work();

  const Send send_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool stopping_ = false;
  std::thread worker_;  // started by the first report
};

}  // namespace client
