// Binds the routing proxy to the PAC evaluation. Kept apart from the proxy itself so that its
// tests can inject decisions without the PAC engine.
#include "ostrellogging/ostrellogging.h"
#include "pac/pacproxy.h"
#include "proxydetect/pac.h"

namespace pac {

netio::Server StartPacProxyListener(const std::string& pacUrl, int listenPort,
                                    monitor::ProxyCounters* counters, std::chrono::seconds tunnelIdle,
                                    std::shared_ptr<netio::DestinationGuard> destinations) {
  // Once serving, a PAC failure for one host closes that connection and is logged: a lab device
  // that names some host must not be able to end the user's session.
  auto proxy = createPacProxy(
      Decider{
          [](const std::string& host) { return proxydetect::cachedProxyFromPac(host); },
          [pacUrl](const std::string& host) { return proxydetect::tryProxyFromPac(pacUrl, host); },
      },
      counters, tunnelIdle, std::move(destinations));
  if (auto err = proxy.listen("127.0.0.1", listenPort)) ostrellogging::_log.Fatal(err.message());
  return proxy;
}

}  // namespace pac
