#pragma once
// What every connection of one forward proxy shares.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "dial.h"
#include "forwardproxy/environment.h"
#include "forwardproxy/proxy_log.h"
#include "monitor/counters.h"
#include "netio/deadline.h"
#include "netio/destination_policy.h"
#include "ssh/forwarded_stream.h"

namespace forwardproxy {

// A client connection's first request head must be whole this long after the connection came:
// a head trickled byte by byte (slowloris) cannot hold the connection for ever.
inline constexpr std::chrono::seconds kFirstHeadDeadline{30};
// After an answer, the next request head must be whole within this: an idle keep-alive connection
// holds a forwarded channel of the node's SSH connection, shared by the whole lab, and a client
// opens a new one at the cost of a round trip. Longer than a page's requests are apart, shorter
// than a head deadline.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};

struct ProxyCore {
  ProxyCore(Environment e, ProxyLog l, monitor::ProxyCounters* c = nullptr,
            std::chrono::seconds idle = std::chrono::seconds::zero(),
            std::shared_ptr<netio::DestinationGuard> g = nullptr)
      : env(std::move(e)), log(std::move(l)), counters(c), tunnelIdle(idle), guard(std::move(g)) {}
  Environment env;
  ProxyLog log;
  std::atomic<uint64_t> requests{0};
  monitor::ProxyCounters* counters;
  // A tunnel or an exchange with no byte either way for this long is closed; zero: never.
  std::chrono::seconds tunnelIdle;
  // What the lab may reach; null: everything.
  std::shared_ptr<netio::DestinationGuard> guard;

  void countRequest(bool ok) {
    if (counters) counters->request(ok);
  }
  const netio::DestinationPolicy& policy() const {
    static const netio::DestinationPolicy kEverything;
    return guard ? guard->policy() : kEverything;
  }
  // The policy refused a target: counted as such (not as an error), and told once per host.
  void refused(std::string_view host, std::string_view reason) {
    if (counters) counters->denied();
    if (guard) guard->refused(host, reason);
  }
  void countConnect(std::chrono::steady_clock::time_point began) {
    if (counters) counters->targetConnect.observe(std::chrono::steady_clock::now() - began);
  }

  // Every request and every CONNECT takes the next number (the first is 1).
  uint64_t nextRequest() { return requests.fetch_add(1, std::memory_order_relaxed) + 1; }
};

// A client connection is accepted TCP (Tcp) or a forwarded SSH channel (ssh::ForwardedStream).

// Serves one CONNECT: dials the target, answers 200 or 502, then relays. `early` holds bytes the
// client sent after the request head. Closes the client connection.
template <typename Client>
Task<void> serveTunnel(std::shared_ptr<ProxyCore> core, Client client, std::string early,
                       std::string authority, uint64_t id);

// Serves one client connection: requests in a keep-alive loop, a CONNECT ends the loop.
template <typename Client>
Task<void> serveClient(std::shared_ptr<ProxyCore> core, Client client);

}  // namespace forwardproxy
