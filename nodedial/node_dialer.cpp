#include "nodedial/node_dialer.h"

#include "common/strings.h"
#include "curl_connect.h"
#include "http_connect.h"
#include "node_dialer_internal.h"
#include "ostrellogging/ostrellogging.h"

namespace nodedial {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;
using ostrellogging::_log;

DialFailure logDialFailure(const std::string& node, const Error& err, bool throughProxy) {
  // Only the proxy's answer counts: "403" anywhere in the text would also match an address or a
  // port such as 127.0.0.1:37403.
  if (common::startsWith(err.message(), kForbiddenAnswer)) {
    _log.Error("Forbidden response on " + node);
    return DialFailure::Forbidden;
  }
  _log.Errorf("Dial error in {}: {}", node, err);
  if (throughProxy && !err.timeout() && common::startsWith(err.message(), "tls: "))
    return DialFailure::HandshakeThroughProxy;
  return DialFailure::Other;
}

Result<DialFunc> clientBackendDialer(const NodeDialParams& params,
                                     std::shared_ptr<const TunnelCredentials> credentials,
                                     const std::string& network, const std::string& address,
                                     const std::string& host) {
  std::shared_ptr<const credentials::TlsConfig> tlsConfig = credentials->tlsConfig;
  std::shared_ptr<credentials::certificate> cert = credentials->certificate;

  std::shared_ptr<Dialer> dialer = std::make_shared<TcpDialer>();
  if (params.clientConnectProxy && params.outgoingProxyAuth != proxydetect::ProxyAuth::Basic) {
    dialer = std::make_shared<CurlConnectDialer>(
        CurlConnectRequest{*params.clientConnectProxy, params.outgoingProxyAuth, params.outgoingProxyUsername,
                           params.outgoingProxyPassword},
        params.dialTimeout);
  } else if (params.clientConnectProxy) {
    // Basic authentication is configured in every case, also with empty credentials.
    dialer = std::make_shared<HttpConnectDialer>(*params.clientConnectProxy, params.outgoingProxyUsername,
                                                 params.outgoingProxyPassword, dialer);
  }
  auto timeout = params.dialTimeout;
  auto times = params.times;
  return DialFunc([=]() -> asio::awaitable<Result<std::shared_ptr<TlsStream>>> {
    // Called per dial: a reloaded certificate takes effect on the next connection.
    DialTls tls{tlsConfig, cert->getCertificate(), host};
    // The lambda's captures die with the std::function; the coroutine keeps its own copies.
    return [](std::shared_ptr<Dialer> d, std::chrono::milliseconds t, std::string n, std::string a, DialTls s,
              std::shared_ptr<DialTimes> m) -> asio::awaitable<Result<std::shared_ptr<TlsStream>>> {
      co_return co_await dialWithDialer(*d, t, std::move(n), std::move(a), std::move(s), std::move(m));
    }(dialer, timeout, network, address, std::move(tls), times);
  });
}

Result<std::shared_ptr<const TunnelCredentials>> loadTunnelCredentials(const components::Tunnel& tunnel) {
  auto cert = credentials::buildCertificate(tunnel.GetKeyCert());
  if (!cert) {
    ostrellogging::LogVerboseErrorf("error: unable to load certificates: {}\n", cert.error());
    return cert.error();
  }
  auto config = credentials::buildConfig(tunnel.GetRootCa());
  if (!config) {
    ostrellogging::LogVerboseErrorf("error: unable to build dialer: {}", config.error());
    return config.error();
  }
  return std::make_shared<const TunnelCredentials>(TunnelCredentials{std::move(*cert), std::move(*config)});
}

Result<DialFunc> nodeDialer(NodeDialParams& params, std::shared_ptr<const TunnelCredentials> credentials) {
  if (params.Settings) {
    const auto& settings = *params.Settings;
    params.clientConnectProxy = parseProxyUrl(settings.ProxyIp, settings.ProxyPort);
    if (!settings.Username.empty()) params.outgoingProxyUsername = settings.Username;
    if (!settings.Password.empty()) params.outgoingProxyPassword = settings.Password;
    params.outgoingProxyAuth = settings.Auth;
  }

  const std::string targetAddress = params.TargetHost + ":" + params.TargetPort;
  auto split = common::splitHostPort(targetAddress);
  const std::string host = split ? split->host : std::string();

  auto dial = clientBackendDialer(params, std::move(credentials), "tcp", targetAddress, host);
  if (!dial) {
    ostrellogging::LogVerboseErrorf("error: unable to build dialer: {}", dial.error());
    return dial.error();
  }
  return dial;
}

Result<DialFunc> nodeDialer(NodeDialParams& params) {
  auto credentials = loadTunnelCredentials(params.Tunnel);
  if (!credentials) return credentials.error();
  return nodeDialer(params, std::move(*credentials));
}

}  // namespace nodedial
