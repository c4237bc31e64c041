#pragma once
// One channel of the session on the event loop: a link to its node, the SSH transport inside it, the
// remote forward, and every connection the node forwards, relayed to the local proxy. No thread of
// its own: it runs on a strand of the event loop, with its node link's TLS and its SSH session.
//
// A channel makes attempts until it gives up. An attempt that fails or a connection that is lost is
// followed by a new attempt after a short pause, unless `maxRetries` attempts in a row have failed
// already; an attempt that brings the forward up starts the count again. While connections keep
// ending soon after they came up, the pause grows (RetryPause).
#include "netio/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/node_link.h"
#include "channel/retry_pause.h"
#include "common/error.h"
#include "monitor/counters.h"
#include "ostrellogging/logger.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/connection_gate.h"
#include "ssh/forwarded_stream.h"
#include "ssh/user_key.h"

namespace channel {

struct Settings {
  std::string name;  // the channel's local port number, as named in log lines
  OpenNode openNode;
  std::string user;
  std::shared_ptr<const ssh::UserKey> key;  // null: every attempt fails at authentication
  // What the node is asked to listen on; a name is resolved here, IPv4 first.
  std::string remoteHost = "localhost";
  int remotePort = 0;
  // Where forwarded connections are delivered: handed over in process when `serveLocal` is set, else
  // dialled at localHost:localPort, each address of a name in turn. `serveLocal` is called on the
  // channel's strand, where the stream lives.
  std::function<void(ssh::ForwardedStream)> serveLocal;
  std::string localHost;
  std::string localPort;
  // Failed attempts in a row that are followed by a new attempt.
  int64_t maxRetries = 3;
  RetryPause::Policy retryPause{};
  // Key exchange, authentication and the remote forward of one attempt.
  std::chrono::milliseconds setupTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(30)};
  std::shared_ptr<monitor::ChannelCounters> counters;  // may be null
  // The session's room for forwarded connections, shared by its channels (may be null: no limit).
  std::shared_ptr<ssh::ConnectionGate> connectionGate;
  ostrellogging::Logger* logger = &ostrellogging::_log;
};

// What the channel tells its owner, on its strand. Each may be unset.
struct Events {
  std::function<void()> up;    // the remote forward is in place
  std::function<void()> down;  // an attempt failed or a connection was lost, and a new attempt follows
  std::function<void(const common::Error&)> gaveUp;  // the last attempt's error; the channel has stopped
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Starts the first attempt on a strand of `loop` (an event loop's executor, not a strand): the
  // channel runs there, with each attempt's node link and SSH session.
  static std::shared_ptr<Channel> start(boost::asio::any_io_executor loop, Settings settings, Events events);

  // Ends the channel from any thread: the current attempt is torn down and no event follows.
  void stop();

  // Drains the channel from any thread: the node is asked to cancel the remote forward, so that it
  // sends no new connections, while the open ones go on; no attempt follows the current one and no
  // event follows. An attempt whose forward is not up yet ends at once. `done` runs on the
  // channel's strand once the node has answered the cancel, or at once when there is nothing to
  // cancel; may be null.
  void drain(std::function<void()> done);

  ~Channel();

 private:
  Channel(boost::asio::any_io_executor loop, Settings settings, Events events);
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<common::Error> attempt();
  ssh::SessionSettings sessionSettings() const;
  void serve(ssh::ForwardedStream stream);
  // Ends the current attempt: its handshake or its session.
  void endAttempt();

  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor strand_;
  Settings settings_;
  Events events_;
  int64_t retryCount_ = 0;
  // Since when the current attempt's forward is up; none until it is.
  std::optional<std::chrono::steady_clock::time_point> upSince_;
  // The pause before the next attempt; stop() cuts it short.
  boost::asio::steady_timer retryTimer_;
  bool stopped_ = false;
  bool draining_ = false;
  // The current attempt's node link while its handshake runs, then its session while it runs.
  NodeLink* handshaking_ = nullptr;
  ssh::Session* session_ = nullptr;
  // The remote host's address, once looked up: the lookup blocks the loop, so it is not repeated
  // for every reconnection.
  std::string remoteAddress_;
};

}  // namespace channel
