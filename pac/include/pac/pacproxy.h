#pragma once
// The PAC routing proxy: a byte-level relay that routes each client connection, from its first
// chunk, directly or through the upstream proxy that a PAC decision names. Served on the
// process-wide event loop; decisions not yet known run on separate threads because they may block
// (started on demand, gone after a while idle), and a known one is applied at once, whatever those
// threads are busy with.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "monitor/counters.h"
#include "netio/destination_policy.h"
#include "netio/server.h"
#include "proxydetect/proxy_settings.h"

namespace pac {

// The upstream proxy for a host, or nullptr for a direct connection.
using Decision = std::shared_ptr<const proxydetect::ProxySettings>;

// How many decisions are worked out at once (one thread each); further ones queue.
inline constexpr int kDecisionThreads = 16;

// How long a client connection may take to send its first bytes (the request it is routed by).
inline constexpr std::chrono::seconds kFirstChunkDeadline{30};

struct Decider {
  // The decision already at hand for a host, without waiting; none when it must be worked out.
  std::function<std::optional<Decision>(const std::string& host)> known;
  // Works the decision out; may take seconds. A failure closes that client connection only.
  std::function<common::Result<Decision>(const std::string& host)> decide;
};

// The proxy, not yet listening: listen() binds its local address, serve() takes connections
// handed over in process. It counts its connections (one request each, by the outcome of its
// dial) and its connect times into `counters`; null counts nothing. Must outlive the proxy.
// A connection whose first bytes have not come kFirstChunkDeadline after it did is closed; a
// relayed connection with no byte either way for `tunnelIdle` too (zero: never). A target that
// `destinations` refuses (directly, or through the upstream the decision names) is not dialled and
// the client connection is closed; null lets everything through.
netio::Server createPacProxy(Decider decider, monitor::ProxyCounters* counters = nullptr,
                             std::chrono::seconds tunnelIdle = std::chrono::seconds(3600),
                             std::shared_ptr<netio::DestinationGuard> destinations = nullptr);

// The program's PAC routing proxy on 127.0.0.1:listenPort, deciding with the PAC at `pacUrl`.
// Returns it once listening; it serves until the process ends. A listen failure is logged at
// CRITICAL and ends the process (status 1).
netio::Server StartPacProxyListener(const std::string& pacUrl, int listenPort,
                                    monitor::ProxyCounters* counters, std::chrono::seconds tunnelIdle,
                                    std::shared_ptr<netio::DestinationGuard> destinations = nullptr);

}  // namespace pac
