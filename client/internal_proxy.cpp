#include "internal_proxy.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "client/config.h"
#include "forwardproxy/forward_proxy.h"
#include "monitoring.h"
#include "ostrellogging/ostrellogging.h"
#include "pac/pacproxy.h"

namespace client {
namespace {

LocalProxy servedBy(netio::Server proxy) {
  return [proxy](ssh::ForwardedStream client) mutable { proxy.serve(std::move(client)); };
}

// The destination policy of --allow-hosts and --deny-hosts (checked when the command line was
// parsed); null without one, so that the proxies behave as they always have.
std::shared_ptr<netio::DestinationGuard> destinationGuard() {
  auto policy = netio::DestinationPolicy::parse(allowHosts, denyHosts);
  if (!policy) ostrellogging::_log.Fatal(policy.error().message());
  if (policy->empty()) return nullptr;
  return std::make_shared<netio::DestinationGuard>(
      std::move(policy).value(), [](const std::string& line) { ostrellogging::_log.Notice(line); });
}

}  // namespace

LocalProxy startInternalProxy() {
  const char* value = std::getenv("HTTP_PROXY_PAC_URL");
  std::string pacUrl = value ? value : "";
  // The port was held since start-up; it is let go just before the proxy binds it.
  _defaultProxyPortHold = {};
  if (pacUrl.empty() || disablePacProxy) {
    ostrellogging::LogVerboseNotice("Starting standard proxy server...");
    return startProxyServer(_defaultProxyPort);
  } else {
    ostrellogging::LogVerboseNotice("Starting PAC proxy server...");
    return servedBy(pac::StartPacProxyListener(pacUrl, _defaultProxyPort, &proxyCounters(),
                                               std::chrono::seconds(tunnelIdleTimeout), destinationGuard()));
  }
}

LocalProxy startProxyServer(int listenPort) {
  forwardproxy::Options options;
  options.counters = &proxyCounters();
  options.tunnelIdle = std::chrono::seconds(tunnelIdleTimeout);
  options.destinations = destinationGuard();
  if (logProxy) {
    ostrellogging::_log.Debug("Proxy logging enabled!");
    options.verbose = true;
    options.logSink = [](const std::string& line) {
      // The proxy's lines end with a line feed; the logger adds its own.
      std::string_view text = line;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      ostrellogging::_log.Info(text);
    };
  }
  // Once listening, the proxy serves until the process ends, whoever holds it.
  auto proxy = forwardproxy::createForwardProxy(std::move(options));
  if (auto err = proxy.listen("127.0.0.1", listenPort)) ostrellogging::_log.Fatal(err.message());
  return servedBy(std::move(proxy));
}

}  // namespace client
