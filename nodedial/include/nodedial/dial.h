#pragma once
// Dialing a node: a raw byte stream from a Dialer (plain TCP, or through an HTTP proxy), then the
// TLS handshake on top, all under one time limit.
#include "netio/asio.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "credentials/tls.h"
#include "netio/tls_socket.h"
#include "nodedial/dial_settings.h"

namespace nodedial {

using common::Error;
using common::Result;

using TlsStream = netio::TlsSocket;

// The error of a dial that ran out of time; it reports itself as a time-out.
Error timeoutError();

// Opens a byte stream to `address`. The caller owns the socket and resolver so that a deadline can
// close them while the dial is still in progress.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Error> Dial(boost::asio::ip::tcp::socket& socket,
                                             boost::asio::ip::tcp::resolver& resolver,
                                             const std::string& network, const std::string& address) = 0;
};

// Idle time before the first TCP keep-alive probe on a dialed connection, and between probes.
inline constexpr int kTcpKeepAliveSeconds = 15;

// Resolves and connects, trying each resolved address in turn; sets TCP_NODELAY and TCP keep-alive
// on success. Every connection to a node or an outgoing proxy is made here.
class TcpDialer final : public Dialer {
 public:
  boost::asio::awaitable<Error> Dial(boost::asio::ip::tcp::socket& socket,
                                     boost::asio::ip::tcp::resolver& resolver, const std::string& network,
                                     const std::string& address) override;
};

// What one dial needs for its TLS session: the tunnel's shared settings (never modified after
// they are built), the client certificate current at dial time, and the name the node must prove.
struct DialTls {
  std::shared_ptr<const credentials::TlsConfig> tlsConfig;
  std::shared_ptr<const credentials::ClientCertificate> certificate;
  std::string serverName;
};

// How long the parts of a dial took, for the doctor's measurement of the path. `connected` once the
// byte stream stood (through an outgoing proxy: its CONNECT answered); `tls` is set once the
// handshake succeeded.
struct DialTimes {
  bool connected = false;
  std::chrono::steady_clock::duration connect{};
  std::chrono::steady_clock::duration tls{};
};

// Must be awaited on a strand: the stream it returns belongs to that strand's executor. A zero
// `timeout` leaves the dial unlimited. `times`, when given, gets the parts' times.
boost::asio::awaitable<common::Result<std::shared_ptr<TlsStream>>> dialWithDialer(
    Dialer& dialer, std::chrono::milliseconds timeout, std::string network, std::string addr, DialTls tls,
    std::shared_ptr<DialTimes> times = nullptr);

}  // namespace nodedial
