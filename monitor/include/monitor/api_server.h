#pragma once
// The monitoring API: a small read-only HTTP/1.1 server on the process-wide event loop that
// answers from a Session (see api_routes.h for what it answers).
#include <memory>
#include <string>

#include "common/error.h"
#include "monitor/api_token.h"
#include "monitor/session.h"

namespace monitor {

class ApiServer {
 public:
  // Binds `hostPort` ("127.0.0.1:9100", "[::1]:0"; port 0 picks a free port) and serves until
  // close() or the end of the process. With a `token`, /info and /metrics want it (api_routes.h).
  static common::Result<std::shared_ptr<ApiServer>> start(std::shared_ptr<const Session> session,
                                                          const std::string& hostPort,
                                                          std::shared_ptr<const BearerCheck> token = nullptr);
  ~ApiServer();

  // Where it listens, as host:port with the chosen port ("[::1]:PORT" for IPv6).
  std::string address() const;
  void close();

  struct Impl;

 private:
  explicit ApiServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace monitor
