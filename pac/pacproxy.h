#pragma once
// The PAC routing proxy: a byte-level relay that routes each client connection, from its first
// chunk, directly or through the upstream proxy that a PAC decision names. Served on the
// process-wide event loop; decisions run on a separate small pool because they may block.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "monitor/counters.h"
#include "proxydetect/proxy_settings.h"

namespace pac {

// The upstream proxy for a host, or nullptr for a direct connection.
using Decide = std::function<std::shared_ptr<const proxydetect::ProxySettings>(const std::string& host)>;

class PacProxy {
 public:
  static std::shared_ptr<PacProxy> create(Decide decide);
  ~PacProxy();

  // Binds host:port (port 0: any) and starts accepting until close() or process end.
  common::Error listen(const std::string& host, int port);
  int port() const;
  void close();

  struct Impl;

 private:
  explicit PacProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Where the routing proxy counts its connections (one request each, by the outcome of its dial)
// and its connect times; null counts nothing. Set before the proxy starts.
inline std::atomic<monitor::ProxyCounters*> counters{nullptr};

// The program's PAC routing proxy on 127.0.0.1:listenPort, deciding with the PAC at `pacUrl`.
// Returns once listening; a listen failure is logged at CRITICAL and ends the process (status 1).
void StartPacProxyListener(const std::string& pacUrl, int listenPort);

}  // namespace pac
