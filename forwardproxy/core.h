#pragma once
// What every connection of one forward proxy shares.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "dial.h"
#include "forwardproxy/environment.h"
#include "forwardproxy/proxy_log.h"
#include "monitor/counters.h"
#include "netio/inproc_stream.h"

namespace forwardproxy {

struct ProxyCore {
  ProxyCore(Environment e, ProxyLog l, monitor::ProxyCounters* c = nullptr)
      : env(std::move(e)), log(std::move(l)), counters(c) {}
  Environment env;
  ProxyLog log;
  std::atomic<uint64_t> requests{0};
  monitor::ProxyCounters* counters;

  void countRequest(bool ok) {
    if (counters) counters->request(ok);
  }
  void countConnect(std::chrono::steady_clock::time_point began) {
    if (counters) counters->targetConnect.observe(std::chrono::steady_clock::now() - began);
  }

  // Every request and every CONNECT takes the next number (the first is 1).
  uint64_t nextRequest() { return requests.fetch_add(1, std::memory_order_relaxed) + 1; }
};

// A client connection is accepted TCP (Tcp) or handed over in process (netio::InprocStream).

// Serves one CONNECT: dials the target, answers 200 or 502, then relays. `early` holds bytes the
// client sent after the request head. Closes the client connection.
template <typename Client>
Task<void> serveTunnel(std::shared_ptr<ProxyCore> core, Client client, std::string early,
                       std::string authority, uint64_t id);

// Serves one client connection: requests in a keep-alive loop, a CONNECT ends the loop.
template <typename Client>
Task<void> serveClient(std::shared_ptr<ProxyCore> core, Client client);

}  // namespace forwardproxy
