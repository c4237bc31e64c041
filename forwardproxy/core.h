#pragma once
// What every connection of one forward proxy shares.
#include <atomic>
#include <cstdint>

#include "forwardproxy/dial.h"
#include "forwardproxy/environment.h"
#include "forwardproxy/proxy_log.h"

namespace forwardproxy {

struct ProxyCore {
  ProxyCore(Environment e, ProxyLog l) : env(std::move(e)), log(std::move(l)) {}
  Environment env;
  ProxyLog log;
  std::atomic<uint64_t> requests{0};

  // Every request and every CONNECT takes the next number (the first is 1).
  uint64_t nextRequest() { return requests.fetch_add(1, std::memory_order_relaxed) + 1; }
};

// Serves one CONNECT: dials the target, answers 200 or 502, then relays. `early` holds bytes the
// client sent after the request head. Closes the client connection.
Task<void> serveTunnel(std::shared_ptr<ProxyCore> core, Tcp client, std::string early, std::string authority,
                       uint64_t id);

// Serves one client connection: requests in a keep-alive loop, a CONNECT ends the loop.
Task<void> serveClient(std::shared_ptr<ProxyCore> core, Tcp client);

}  // namespace forwardproxy
