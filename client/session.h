#pragma once
// One run of `start` or `doctor` once the service has answered: its channels, the launch wait, the
// counts, the report to the service and the flag files. The session's own ends ("No tunnls are
// active", "No more nodes left", the service no longer answering) are decided here and handed to
// the entry point as an exit status; nothing in here ends the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/records.h"
#include "internal_proxy.h"
#include "monitor/counters.h"
#include "netUtils/reserved_port.h"
#include "ordered_reports.h"

namespace channel {
class Channel;
}

namespace client {

// Where a background copy leaves the outcome of its launch for the user's process.
struct FlagFiles {
  std::string success;
  std::string error;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Options {
    FlagFiles flags;
    // The doctor's channels stop for good at their first failure.
    bool retryChannels = true;
  };

  static std::shared_ptr<Session> create(Options options);

  // Starts every channel of the session and the local proxy, and waits until each channel has had
  // its first outcome. Then reports to the service and leaves the flag file. Returns an exit status
  // when the session ends right here, because no channel came up.
  std::optional<int> launch();

  // Keeps the session with the service alive until it ends; returns its exit status.
  int run();

  struct Counts {
    int active = 0;
    int expected = 0;
  };
  Counts counts() const;

  // True once a node dial was refused with 403 (the doctor names the hosts to allow).
  bool forbidden() const { return forbidden_.load(); }
  void markForbidden() { forbidden_.store(true); }
  // True once a node's TLS handshake failed through the outgoing proxy (a sign of TLS inspection).
  bool handshakeFailedThroughProxy() const { return handshakeFailedThroughProxy_.load(); }
  void markHandshakeFailedThroughProxy() { handshakeFailedThroughProxy_.store(true); }

  // A channel's outcomes, from the event loop. `slot` is the channel's index.
  // Its TLS tunnel is up and its SSH session starts: it counts as active until it is lost.
  void channelStarting();
  void channelUp(std::size_t slot);
  // The channel's SSH connection is lost for good (it gave up retrying).
  void channelLost(std::size_t slot);
  // The channel could not start at all; nothing starts it again.
  void channelFailed(std::size_t slot);
  // Records the channel's state for the launch report and tells the service, in order.
  void registerState(std::size_t slot, bool connected);
  // Tells the service only (a retry's "down"); returns at once.
  void reportState(const std::string& address, bool connected);

  // The graceful drain: every channel asks its node to cancel its remote forward, so that no new
  // connection comes, and none is started or reconnected again; open connections go on.
  // `cancelled` runs on the event loop once every node has answered (at once without channels).
  void drainChannels(std::function<void()> cancelled);

  // Serves a connection that a channel forwarded with the local proxy, in process. Before the proxy
  // has started the connection is closed, as a dial to its port would have been refused.
  void serveLocally(ssh::ForwardedStream client);

  const std::string& addressOf(std::size_t slot) const { return channels_[slot].address; }
  const std::shared_ptr<monitor::ChannelCounters>& countersOf(std::size_t slot) const {
    return channels_[slot].counters;
  }

 private:
  explicit Session(Options options);

  struct ChannelSlot {
    std::string address;
    std::string name;  // its port number, as its log lines name it; set before the channel starts
    std::shared_ptr<monitor::ChannelCounters> counters;
    bool launchPlaceReleased = false;
  };

  void startChannels();
  // Keeps a started channel for the life of the session; drained at once when a drain has begun.
  void adopt(std::shared_ptr<channel::Channel> running);
  // Gives the channel's place in the launch wait back, once, and only during the launch.
  void releaseLaunchPlace(std::size_t slot);
  // The first end wins; the waiter in run() wakes up.
  void end(int status);
  // True once the session has ended; waits at most `pause` for that.
  bool waitForEnd(std::chrono::milliseconds pause);

  const Options options_;
  OrderedReports reports_;
  // Filled before any channel starts; only the slots' marks change afterwards (under mutex_).
  std::vector<ChannelSlot> channels_;
  // The running channels (under mutex_: a drain reads them from the event loop while they start)
  // and the port numbers that name them; they live as long as the session.
  std::vector<std::shared_ptr<channel::Channel>> running_;
  std::vector<netUtils::ReservedPort> reservedPorts_;
  std::atomic<bool> forbidden_{false};
  std::atomic<bool> handshakeFailedThroughProxy_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int expected_ = 0;
  int active_ = 0;
  int launchPending_ = 0;
  bool launching_ = true;
  bool draining_ = false;
  // Channel reports go to the service one by one only after the full report has been attempted.
  bool reportsLive_ = false;
  components::SessionStatus report_;
  std::optional<int> endStatus_;
  LocalProxy localProxy_;  // set once the local proxy has started
  // Gives a burst's freed memory back to the system while the session runs.
  std::shared_ptr<void> heapReturn_;
};

}  // namespace client
