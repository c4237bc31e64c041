#pragma once
// The per-channel TLS tunnel: a loopback listener whose every connection is carried to the
// channel's node server over mutually authenticated TLS, directly or through the outgoing proxy.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/wait_group.h"
#include "components/records.h"
#include "proxydetect/proxy_settings.h"
#include "tlstunnel/dial_settings.h"

namespace tlstunnel {

struct GTunnel;

// Told once per RunTunnel: with an error when the tunnel could not start, with none once it
// listens. What it returns is what RunTunnel returns.
using TunnelCallback = std::function<common::Error(GTunnel&, const common::Error&)>;

struct GTunnel {
  std::string ListenPort;  // local TCP port of the listener, decimal
  std::string TargetHost;
  std::string TargetPort;
  components::Tunnel Tunnel;                                   // KeyCert and RootCa are read here
  components::Channel Channel;                                 // TargetAddress names the node in log lines
  std::shared_ptr<const proxydetect::ProxySettings> Settings;  // null: connect directly
  TunnelCallback Callback;

  // Filled by RunTunnel.
  std::optional<ProxyUrl> clientConnectProxy;
  std::string outgoingProxyUsername;
  std::string outgoingProxyPassword;
  // Holds one count for the life of the listener; releasing it shuts the listener.
  std::shared_ptr<common::WaitGroup> locker;

  // Limit of one node dial; shorter only where a test must not wait for it.
  std::chrono::milliseconds dialTimeout = kDialTimeout;
};

// Set once a node dial failed with "403" in its error; never cleared.
inline std::atomic<bool> Forbidden{false};

// Runs the tunnel of one channel and blocks inside its callback; calls the callback exactly once.
common::Error RunTunnel(GTunnel& params);

}  // namespace tlstunnel
