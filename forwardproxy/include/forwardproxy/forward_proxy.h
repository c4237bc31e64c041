#pragma once
// The standard forward proxy: CONNECT tunnels and plain proxy requests on a local address, served
// on the process-wide event loop. Upstream proxies come from the environment at creation.
#include <memory>
#include <string>

#include "common/error.h"
#include "forwardproxy/proxy_log.h"
#include "monitor/counters.h"
#include "netio/inproc_stream.h"

namespace forwardproxy {

struct Options {
  bool verbose = false;  // INFO lines
  LogSink logSink;       // none: no line at all
  // Requests by result and connect times to targets; null counts nothing. Must outlive the proxy.
  monitor::ProxyCounters* counters = nullptr;
};

class ForwardProxy {
 public:
  // Reads HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms now.
  static std::shared_ptr<ForwardProxy> create(Options options);
  ~ForwardProxy();

  // Binds host:port (port 0: any) and starts accepting; serves until close() or process end.
  common::Error listen(const std::string& host, int port);
  int port() const;
  // Stops accepting; open connections run to their end.
  void close();
  // Serves a connection handed over in process, as if it had been accepted, on its executor.
  void serve(netio::InprocStream client);

  struct Impl;

 private:
  explicit ForwardProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace forwardproxy
