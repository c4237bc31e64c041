#pragma once
// The standard forward proxy: CONNECT tunnels and plain proxy requests on a local address, served
// on the process-wide event loop. Upstream proxies come from the environment at creation.
#include <chrono>
#include <string>

#include "forwardproxy/proxy_log.h"
#include "monitor/counters.h"
#include "netio/destination_policy.h"
#include "netio/server.h"

namespace forwardproxy {

struct Options {
  bool verbose = false;  // INFO lines
  LogSink logSink;       // none: no line at all
  // Requests by result and connect times to targets; null counts nothing. Must outlive the proxy.
  monitor::ProxyCounters* counters = nullptr;
  // A CONNECT tunnel, or a plain request under way, with no byte either way for this long is
  // closed; zero: never.
  std::chrono::seconds tunnelIdle{3600};
  // What the lab may reach: a refused plain request is answered 403 with the reason, a refused
  // CONNECT 403. Null: everything, as without a policy.
  std::shared_ptr<netio::DestinationGuard> destinations = nullptr;
};

// The proxy, not yet listening: listen() binds its local address, serve() takes connections
// handed over in process. Reads HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms now.
netio::Server createForwardProxy(Options options);

}  // namespace forwardproxy
