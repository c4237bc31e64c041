#pragma once
// Blocking TCP connect for the code paths that are not on the event loop (the proxy probe, the SSH
// client): a host name is tried address by address in resolver order, all within one time budget,
// the way a careful dialer does it. On a stock machine "localhost" is ::1 first, then 127.0.0.1.
#include <chrono>
#include <string>

#include "common/error.h"
#include "netUtils/unique_fd.h"

namespace netUtils {

// A connected socket (blocking mode, close-on-exec) to host:port, or the error of the last address
// tried: "dial tcp <host:port>: <reason>"; a budget that ran out is a time-out error.
common::Result<UniqueFd> dialTcp(const std::string& host, const std::string& port,
                                 std::chrono::milliseconds budget);

}  // namespace netUtils
