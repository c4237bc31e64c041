#pragma once
// The PAC routing proxy: a byte-level relay that routes each client connection, from its first
// chunk, directly or through the upstream proxy that a PAC decision names. Served on the
// process-wide event loop; decisions not yet known run on separate threads because they may block
// (started on demand, gone after a while idle), and a known one is applied at once, whatever those
// threads are busy with.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "monitor/counters.h"
#include "netio/server.h"
#include "proxydetect/proxy_settings.h"

namespace pac {

// The upstream proxy for a host, or nullptr for a direct connection.
using Decision = std::shared_ptr<const proxydetect::ProxySettings>;

// How many decisions are worked out at once (one thread each); further ones queue.
inline constexpr int kDecisionThreads = 16;

struct Decider {
  // The decision already at hand for a host, without waiting; none when it must be worked out.
  std::function<std::optional<Decision>(const std::string& host)> known;
  // Works the decision out; may take seconds. A failure closes that client connection only.
  std::function<common::Result<Decision>(const std::string& host)> decide;
};

// The proxy, not yet listening: listen() binds its local address, serve() takes connections
// handed over in process. It counts its connections (one request each, by the outcome of its
// dial) and its connect times into `counters`; null counts nothing. Must outlive the proxy.
netio::Server createPacProxy(Decider decider, monitor::ProxyCounters* counters = nullptr);

// The program's PAC routing proxy on 127.0.0.1:listenPort, deciding with the PAC at `pacUrl`.
// Returns it once listening; it serves until the process ends. A listen failure is logged at
// CRITICAL and ends the process (status 1).
netio::Server StartPacProxyListener(const std::string& pacUrl, int listenPort,
                                    monitor::ProxyCounters* counters);

}  // namespace pac
