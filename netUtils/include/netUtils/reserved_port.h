#pragma once
// A TCP port on 127.0.0.1 held by a socket that is bound but never listens: the number stays ours
// for as long as the holder lives, and nothing can connect to it.
#include "common/error.h"
#include "netUtils/unique_fd.h"

namespace netUtils {

class ReservedPort {
 public:
  ReservedPort() = default;
  int port() const { return port_; }

 private:
  friend common::Result<ReservedPort> reservePort();
  ReservedPort(UniqueFd socket, int port) : socket_(std::move(socket)), port_(port) {}

  UniqueFd socket_;
  int port_ = 0;
};

common::Result<ReservedPort> reservePort();

}  // namespace netUtils
