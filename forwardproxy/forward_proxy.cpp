#include "forwardproxy/forward_proxy.h"

#include <memory>

#include "core.h"

namespace forwardproxy {

netio::Server createForwardProxy(Options options) {
  auto core = std::make_shared<ProxyCore>(
      Environment::fromProcess(), ProxyLog(options.verbose, std::move(options.logSink)), options.counters,
      options.tunnelIdle, std::move(options.destinations));
  return netio::Server([core](auto client) { return serveClient(core, std::move(client)); });
}

}  // namespace forwardproxy
