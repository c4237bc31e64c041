#include "tlstunnel/tunnel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "netio/io_pool.h"
#include "netio/relay.h"
#include "ostrellogging/ostrellogging.h"
#include "tlstunnel/http_connect.h"
#include "tlstunnel/tunnel_internal.h"

namespace tlstunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;
using ostrellogging::_log;

namespace {

// The dialler of one channel, shared by the connections opened through it.
struct NodePipe {
  DialFunc dial;
  std::string host;
  bool throughProxy = false;
};

asio::awaitable<void> carry(std::shared_ptr<NodePipe> pipe, std::shared_ptr<netio::LocalStream> near) {
  auto backend = co_await pipe->dial();
  if (!backend) {
    const Error& err = backend.error();
    if (common::contains(err.message(), "403")) {
      _log.Error("Forbidden response on " + pipe->host);
      Forbidden.store(true);
    } else {
      _log.Errorf("Dial error in {}: {}", pipe->host, err);
      if (pipe->throughProxy && !err.timeout() && common::startsWith(err.message(), "tls: "))
        HandshakeFailedThroughProxy.store(true);
    }
    boost::system::error_code ignored;
    near->close(ignored);
    co_return;
  }
  // Either side's end closes both: the node connection carries no half-close.
  netio::RelayEnded logFailure = [](const boost::system::error_code& ec) {
    if (ec && ec != asio::error::eof) ostrellogging::LogVerboseErrorf("{}", ec.message());
  };
  co_await netio::relay(*near, **backend, netio::RelayEnd::CloseBoth, std::move(logFailure));
}

// A socket pair whose one end is carried to the node on a strand of its own; the other is returned.
Result<netUtils::UniqueFd> openThrough(const std::shared_ptr<NodePipe>& pipe) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return common::errorf("socketpair: {}", std::strerror(errno));
  netUtils::UniqueFd theirs(ends[1]);
  auto strand = asio::make_strand(netio::ioContext());
  auto near = std::make_shared<netio::LocalStream>(strand);
  boost::system::error_code ec;
  near->assign(asio::local::stream_protocol(), ends[0], ec);
  if (ec) {
    ::close(ends[0]);
    return common::errorf("socketpair: {}", ec.message());
  }
  asio::co_spawn(strand, carry(pipe, std::move(near)), asio::detached);
  return theirs;
}

// A record without a callback still gets a sound answer instead of an exception.
Error report(GTunnel& params, const Error& err) {
  return params.Callback ? params.Callback(params, err) : err;
}

}  // namespace

Result<DialFunc> clientBackendDialer(const GTunnel& params, std::shared_ptr<certificate> cert,
                                     const std::string& network, const std::string& address,
                                     const std::string& host) {
  auto config = buildConfig(params.Tunnel.GetRootCa());
  if (!config) return config.error();
  auto context = asioContext(**config);

  std::shared_ptr<Dialer> dialer = std::make_shared<TcpDialer>();
  if (params.clientConnectProxy) {
    // Basic authentication is configured in every case, also with empty credentials.
    dialer = std::make_shared<HttpConnectDialer>(*params.clientConnectProxy, params.outgoingProxyUsername,
                                                 params.outgoingProxyPassword, dialer);
  }
  auto timeout = params.dialTimeout;
  return DialFunc([=]() -> asio::awaitable<Result<std::shared_ptr<TlsStream>>> {
    // Called per dial: a reloaded certificate takes effect on the next connection.
    DialTls tls{context, cert->getCertificate(), host};
    // The lambda's captures die with the std::function; the coroutine keeps its own copies.
    return [](std::shared_ptr<Dialer> d, std::chrono::milliseconds t, std::string n, std::string a,
              DialTls s) -> asio::awaitable<Result<std::shared_ptr<TlsStream>>> {
      co_return co_await dialWithDialer(*d, t, std::move(n), std::move(a), std::move(s));
    }(dialer, timeout, network, address, std::move(tls));
  });
}

Error RunTunnel(GTunnel& params) {
  if (params.Settings) {
    const auto& settings = *params.Settings;
    params.clientConnectProxy = parseProxyUrl(settings.ProxyIp, settings.ProxyPort);
    if (!settings.Username.empty()) params.outgoingProxyUsername = settings.Username;
    if (!settings.Password.empty()) params.outgoingProxyPassword = settings.Password;
  }

  auto cert = buildCertificate(params.Tunnel.GetKeyCert());
  if (!cert) {
    ostrellogging::LogVerboseErrorf("error: unable to load certificates: {}\n", cert.error());
    return report(params, cert.error());
  }

  const std::string targetAddress = params.TargetHost + ":" + params.TargetPort;
  auto split = common::splitHostPort(targetAddress);
  const std::string host = split ? split->host : std::string();

  auto dial = clientBackendDialer(params, *cert, "tcp", targetAddress, host);
  if (!dial) {
    ostrellogging::LogVerboseErrorf("error: unable to build dialer: {}", dial.error());
    return report(params, dial.error());
  }

  auto pipe = std::make_shared<NodePipe>(
      NodePipe{std::move(*dial), params.Channel.TargetAddress, params.clientConnectProxy.has_value()});
  params.Connect = [pipe] { return openThrough(pipe); };
  // The callback runs the channel's SSH session on this thread and returns when it gives up.
  if (Error err = report(params, Error{})) {
    ostrellogging::LogVerboseDebug("error from client listen: " + err.text());
    return err;
  }
  ostrellogging::LogVerboseDebug("Tunnel disconnected!");
  return {};
}

}  // namespace tlstunnel
