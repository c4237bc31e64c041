#include "tlstunnel/tunnel.h"

#include "common/strings.h"
#include "netio/relay.h"
#include "netio/server.h"
#include "ostrellogging/ostrellogging.h"
#include "tlstunnel/http_connect.h"
#include "tlstunnel/tunnel_internal.h"

namespace tlstunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;
using ostrellogging::_log;

namespace {

// After a failed accept (descriptors exhausted, say) wait this long so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};

// What the connections of one listener share.
struct Proxy {
  common::WaitGroup handlers;
  DialFunc dial;
  std::string host;
};

Result<tcp::endpoint> resolveTcp(const std::string& input) {
  auto hostPort = common::splitHostPort(input);
  if (!hostPort) return hostPort.error();
  asio::io_context lookupContext;
  tcp::resolver resolver(lookupContext);
  boost::system::error_code ec;
  auto results = resolver.resolve(hostPort->host, hostPort->port, ec);
  if (ec || results.empty()) {
    return common::errorf("lookup {}: {}", input, ec ? ec.message() : "no address");
  }
  return results.begin()->endpoint();
}

// The server records the listener as one of the process's own, so that the local proxies never
// dial it.
Error openListener(netio::Server& server, const std::string& address) {
  auto endpoint = resolveTcp(address);
  if (!endpoint) return endpoint.error();
  return server.listen(*endpoint, address);
}

asio::awaitable<void> handleConnection(std::shared_ptr<Proxy> proxy, std::shared_ptr<tcp::socket> client) {
  auto backend = co_await proxy->dial();
  if (!backend) {
    const Error& err = backend.error();
    if (common::contains(err.message(), "403")) {
      _log.Error("Forbidden response on " + proxy->host);
      Forbidden.store(true);
    } else {
      _log.Errorf("Dial error in {}: {}", proxy->host, err);
    }
    boost::system::error_code ignored;
    client->close(ignored);
    co_return;
  }
  proxy->handlers.Add(1);
  // Either side's end closes both: the node connection carries no half-close.
  netio::RelayEnded logFailure = [](const boost::system::error_code& ec) {
    if (ec && ec != asio::error::eof) ostrellogging::LogVerboseErrorf("{}", ec.message());
  };
  co_await netio::relay(*client, **backend, netio::RelayEnd::CloseBoth, std::move(logFailure));
  proxy->handlers.Done();
  boost::system::error_code ignored;
  client->close(ignored);
}

// A record without a callback still gets a sound answer instead of an exception.
Error report(GTunnel& params, const Error& err) {
  return params.Callback ? params.Callback(params, err) : err;
}

}  // namespace

Result<ListenAddress> parseUnixOrTCPAddress(const std::string& input) {
  auto hostPort = common::splitHostPort(input);
  if (!hostPort) return hostPort.error();
  auto endpoint = resolveTcp(input);
  if (!endpoint) return endpoint.error();
  return ListenAddress{"tcp", input, hostPort->host};
}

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

Error clientListen(GTunnel& params, const Context& context) {
  const std::string listenAddress = "127.0.0.1:" + params.ListenPort;
  auto proxy = std::make_shared<Proxy>();
  proxy->dial = context.dial;
  proxy->host = params.Channel.TargetAddress;
  netio::ServerOptions options;
  options.acceptRetryDelay = kAcceptRetryDelay;
  netio::Server server(
      [proxy](tcp::socket client) {
        return handleConnection(proxy, std::make_shared<tcp::socket>(std::move(client)));
      },
      options);
  auto parsed = parseUnixOrTCPAddress(listenAddress);
  Error err = parsed ? openListener(server, parsed->address) : parsed.error();
  if (err) return report(params, err);

  if (!params.locker) {
    params.locker = std::make_shared<common::WaitGroup>();
    params.locker->Add(1);
  }
  // The callback runs the channel's SSH session on this thread; when it gives up with an error the
  // listener stays, so whatever still connects to the port keeps being forwarded.
  if (Error callbackErr = report(params, Error{})) return callbackErr;
  params.locker->Wait();
  server.close();
  ostrellogging::LogVerboseDebug("Tunnel disconnected!");
  return {};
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

  Context context{std::move(*dial), *cert};
  params.locker = std::make_shared<common::WaitGroup>();
  params.locker->Add(1);
  if (Error err = clientListen(params, context)) {
    ostrellogging::LogVerboseDebug("error from client listen: " + err.text());
    return err;
  }
  return {};
}

}  // namespace tlstunnel
