#pragma once
// The per-channel TLS tunnel: every connection opened through it is carried to the channel's node
// server over mutually authenticated TLS, directly or through the outgoing proxy. The connection's
// near end is one end of an in-process socket pair: no local listener, so no other local user can
// ride the node's mutual-TLS identity.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "components/records.h"
#include "netUtils/unique_fd.h"
#include "proxydetect/proxy_settings.h"
#include "tlstunnel/dial_settings.h"

namespace tlstunnel {

struct GTunnel;

// Told once per RunTunnel: with an error when the tunnel could not start, with none once it can
// connect. What it returns is what RunTunnel returns.
using TunnelCallback = std::function<common::Error(GTunnel&, const common::Error&)>;

struct GTunnel {
  std::string ListenPort;  // the channel's local port number, named in log lines; reserved by the caller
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
  // Opens one connection to the node; set before the callback runs. The result is the near end of
  // the connection, whose far end is dialled and carried over TLS on the event loop. A dial that
  // fails is logged and ends that connection.
  std::function<common::Result<netUtils::UniqueFd>()> Connect;

  // Limit of one node dial; shorter only where a test must not wait for it.
  std::chrono::milliseconds dialTimeout = kDialTimeout;
};

// Set once a node dial failed with "403" in its error; never cleared.
inline std::atomic<bool> Forbidden{false};
// Set once a node's TLS handshake failed on a connection through the outgoing proxy (the doctor's
// sign of TLS inspection); never cleared.
inline std::atomic<bool> HandshakeFailedThroughProxy{false};

// Runs the tunnel of one channel and blocks inside its callback; calls the callback exactly once.
// Connections opened through the tunnel outlive it.
common::Error RunTunnel(GTunnel& params);

}  // namespace tlstunnel
