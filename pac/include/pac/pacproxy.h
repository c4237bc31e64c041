#pragma once
// The PAC routing proxy: a byte-level relay that routes each client connection, from its first
// chunk, directly or through the upstream proxy that a PAC decision names. Served on the
// process-wide event loop; decisions not yet known run on a separate small pool because they may
// block, and a known one is applied at once, whatever that pool is busy with.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "monitor/counters.h"
#include "netio/inproc_stream.h"
#include "proxydetect/proxy_settings.h"

namespace pac {

// The upstream proxy for a host, or nullptr for a direct connection.
using Decision = std::shared_ptr<const proxydetect::ProxySettings>;

// How many decisions are worked out at once; further ones queue.
inline constexpr int kDecisionThreads = 16;

struct Decider {
  // The decision already at hand for a host, without waiting; none when it must be worked out.
  std::function<std::optional<Decision>(const std::string& host)> known;
  // Works the decision out; may take seconds. A failure closes that client connection only.
  std::function<common::Result<Decision>(const std::string& host)> decide;
};

class PacProxy {
 public:
  static std::shared_ptr<PacProxy> create(Decider decider);
  ~PacProxy();

  // Binds host:port (port 0: any) and starts accepting until close() or process end.
  common::Error listen(const std::string& host, int port);
  int port() const;
  void close();
  // Serves a connection handed over in process, as if it had been accepted, on its executor.
  void serve(netio::InprocStream client);

  struct Impl;

 private:
  explicit PacProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Where the routing proxy counts its connections (one request each, by the outcome of its dial)
// and its connect times; null counts nothing. Set before the proxy starts.
inline std::atomic<monitor::ProxyCounters*> counters{nullptr};

// The program's PAC routing proxy on 127.0.0.1:listenPort, deciding with the PAC at `pacUrl`.
// Returns it once listening; it serves until the process ends. A listen failure is logged at
// CRITICAL and ends the process (status 1).
std::shared_ptr<PacProxy> StartPacProxyListener(const std::string& pacUrl, int listenPort);

}  // namespace pac
