#pragma once
// One channel's reverse SSH tunnel: an SSH connection (inside the channel's TLS tunnel) that asks the
// node to listen on a remote port and delivers every connection made there to the local proxy.
// `Start` runs on the caller's thread and blocks for as long as the channel lives or retries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "components/records.h"
#include "monitor/counters.h"
#include "netUtils/unique_fd.h"
#include "ostrellogging/logger.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/auth.h"
#include "ssh/endpoint.h"

namespace reversessh {

// Decides whether the server's host key is acceptable; `keyType` is e.g. "ssh-ed25519" and
// `keyBase64` the public key blob. An empty error accepts the key.
using HostKeyCallback = std::function<common::Error(const std::string& hostPort, const std::string& keyType,
                                                    const std::string& keyBase64)>;

// Accepts every host key. Only for connections whose transport already authenticated the peer.
HostKeyCallback InsecureIgnoreHostKey();

// SSH client settings used for every attempt.
struct Config {
  std::string User;
  std::vector<AuthMethod> Auth;      // may be empty: the attempt then fails at authentication
  HostKeyCallback HostKeyCheck;      // unset refuses every host key
  std::chrono::seconds Timeout{30};  // TCP connect, banner and key exchange
  // Opens the connection to the server (the near end of the channel's TLS tunnel). Unset: libssh
  // dials the tunnel's Server endpoint itself.
  std::function<common::Result<netUtils::UniqueFd>()> Connect;
};

class SSHtunnel;
using SshCallback = std::function<common::Error(SSHtunnel&, const common::Error&)>;

class SSHtunnel {
 public:
  std::shared_ptr<Endpoint> Local;   // where forwarded connections are delivered
  std::shared_ptr<Endpoint> Server;  // the SSH server to connect to
  std::shared_ptr<Endpoint> Remote;  // what the server is asked to listen on
  std::shared_ptr<components::Channel> Channel;
  reversessh::Config Config;
  // What the channel carries and how its connection fares; may be null (nothing is counted).
  std::shared_ptr<monitor::ChannelCounters> Counters;

  bool established = false;
  SshCallback callback;
  int64_t retryCount = 0;

  // Runs the tunnel until it gives up; returns what `fn` returns for the final error.
  common::Error Start(SshCallback fn, ostrellogging::Logger& logger);

 private:
  // One attempt and the life of the connection it makes; always returns an error.
  common::Error connectAndReverse();
};

// Failed attempts in a row that are followed by a new attempt. The doctor lowers it to 0.
inline std::atomic<int64_t> MaxRetryCount{3};
// Pause before a new attempt, so a flapping node does not make us spin.
inline constexpr int64_t RETRY_CYCLE_MILI = 200;
// The package's logger; every Start stores the same program logger here.
inline std::atomic<ostrellogging::Logger*> _log{&ostrellogging::_log};
// Receives "this channel is down" reports before each new attempt, in order; it must not block. The
// session points it at its queue of reports to the service. Set before the first tunnel starts,
// read-only afterwards.
inline std::function<void(const std::string& targetAddress, bool connected)> statusReporter;
// Pause between keep-alive requests on one connection.
inline std::atomic<std::chrono::milliseconds> keepAliveInterval{std::chrono::seconds(30)};
// Private global request name (RFC 4250 "name@domain" form) of our keep-alive.
inline constexpr const char* kKeepAliveRequest = "keepalive@darorod.quentra.cloud";

}  // namespace reversessh
