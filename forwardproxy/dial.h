#pragma once
// Outgoing connections of the forward proxy: TCP with TCP_NODELAY, TLS verified against the system
// roots, and CONNECT through an upstream proxy. Only the proxy's own translation units include this.
#include "netio/asio.h"

#include <boost/asio/ssl.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "forwardproxy/rules.h"
#include "netio/destination_policy.h"

namespace forwardproxy {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp::socket;
using Tls = asio::ssl::stream<Tcp>;
template <typename T>
using Task = asio::awaitable<T>;

// An open connection to a target or an upstream proxy: plain TCP or TLS over TCP.
struct Conn {
  std::unique_ptr<Tcp> tcp;
  std::unique_ptr<Tls> tls;
  // Bytes the peer sent after the CONNECT answer, to be delivered before anything else.
  std::string leftover;

  Tcp& lowest() { return tls ? tls->next_layer() : *tcp; }
  void close();
};

// The client context: peers verified against the system roots (SSL_CERT_FILE / SSL_CERT_DIR when set)
// and the user's extra CAs. Built on first use, after start-up has loaded those.
asio::ssl::context& clientTlsContext();

// The tunnel to `target` (host:port) for a CONNECT request, directly or through `upstream`.
// A target that `policy` refuses is not dialled: the error, marked refused, holds the reason.
Task<common::Result<Conn>> openTunnel(asio::any_io_executor ex, const std::string& target,
                                      const std::optional<ProxyUrl>& upstream,
                                      const netio::DestinationPolicy& policy);

// The connection that carries a plain request to `url`: to the origin (TLS for https) or to the
// upstream proxy (a CONNECT tunnel first when the target is https). A refusal as for openTunnel.
Task<common::Result<Conn>> openForRequest(asio::any_io_executor ex, const AbsoluteUrl& url,
                                          const std::optional<ProxyUrl>& upstream,
                                          const netio::DestinationPolicy& policy);

// "Basic <base64(user:password)>" for an upstream that carries user information.
std::string basicProxyAuthorization(const ProxyUrl& proxy);

}  // namespace forwardproxy
