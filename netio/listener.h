#pragma once
// Opening a TCP listener the same way for every local server of the program.
#include <string>

#include "common/error.h"
#include "netio/asio.h"

namespace netio {

// Opens, binds (address reuse on) and listens on host:port; on failure the acceptor is closed and
// the error reads "listen tcp <host>:<port>: <reason>".
common::Error openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, int port);

}  // namespace netio
