#pragma once
// The dialer of one channel's node: a mutually authenticated TLS connection to the node server,
// directly or through the outgoing proxy. The channel runs its SSH transport over what it dials.
#include "netio/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "components/records.h"
#include "nodedial/dial.h"
#include "nodedial/dial_settings.h"
#include "proxydetect/proxy_settings.h"

namespace nodedial {

struct NodeDialParams {
  std::string ListenPort;  // the channel's local port number, named in log lines; reserved by the caller
  std::string TargetHost;
  std::string TargetPort;
  components::Tunnel Tunnel;    // KeyCert and RootCa, read by the one-step nodeDialer only
  components::Channel Channel;  // TargetAddress names the node in log lines
  std::shared_ptr<const proxydetect::ProxySettings> Settings;  // null: connect directly

  // Filled by nodeDialer.
  std::optional<ProxyUrl> clientConnectProxy;
  std::string outgoingProxyUsername;
  std::string outgoingProxyPassword;
  proxydetect::ProxyAuth outgoingProxyAuth = proxydetect::ProxyAuth::Basic;

  // Limit of one node dial; shorter only where a test must not wait for it.
  std::chrono::milliseconds dialTimeout = kDialTimeout;
  // Where each dial leaves the times of its parts (the doctor's measurement); null: nowhere.
  std::shared_ptr<DialTimes> times;
};

// Dials the node once, on the strand that will own the stream.
using DialFunc = std::function<boost::asio::awaitable<common::Result<std::shared_ptr<TlsStream>>>()>;

// A tunnel's client certificate and TLS settings, read-only once built. Decoding a key store can
// cost a second of CPU (a PKCS #12 archive's key derivation), so a tunnel's are decoded once and
// shared by the dialers of all its channels.
struct TunnelCredentials {
  std::shared_ptr<credentials::certificate> certificate;
  std::shared_ptr<const credentials::TlsConfig> tlsConfig;
};

// Decodes the tunnel's KeyCert and RootCa. What fails is logged and returned.
common::Result<std::shared_ptr<const TunnelCredentials>> loadTunnelCredentials(
    const components::Tunnel& tunnel);

// The node dialer of one channel with its tunnel's credentials, and the way through the outgoing
// proxy (filled into `params`). What fails is logged and returned.
common::Result<DialFunc> nodeDialer(NodeDialParams& params,
                                    std::shared_ptr<const TunnelCredentials> credentials);
// The same, decoding `params.Tunnel` for this one dialer.
common::Result<DialFunc> nodeDialer(NodeDialParams& params);

// What a failed node dial says about the network.
enum class DialFailure {
  Other,
  Forbidden,  // the node or the proxy refused it with 403
  // The TLS handshake failed on a connection through the outgoing proxy: the doctor's sign of a
  // TLS-inspecting proxy.
  HandshakeThroughProxy,
};

// How a dial error begins when the outgoing proxy refused the CONNECT with 403.
inline constexpr const char* kForbiddenAnswer = "http_tunnel: failed proxying 403";

// Logs a failed node dial and tells what kind of failure it was.
DialFailure logDialFailure(const std::string& node, const common::Error& err, bool throughProxy);

}  // namespace nodedial
