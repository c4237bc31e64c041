#include "forwardproxy/forward_proxy.h"

#include <memory>

#include "core.h"

namespace forwardproxy {

netio::Server createForwardProxy(Options options) {
  auto core = std::make_shared<ProxyCore>(
      Environment::fromProcess(), ProxyLog(options.verbose, std::move(options.logSink)), options.counters,
      options.tunnelIdle, std::move(options.destinations));
  netio::Server server([core](Tcp client) { return serveClient(core, std::move(client)); });
  server.serveForwardedWith(
      [core](ssh::ForwardedStream client) { return serveClient(core, std::move(client)); });
  return server;
}

}  // namespace forwardproxy
