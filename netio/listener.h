#pragma once
// Opening a TCP listener the same way for every local server of the program (netio::Server opens
// each of theirs here). Every listener opened here is recorded as one of the process's own
// (netio/own_listeners.h) while its registration lives.
#include <string>

#include "common/error.h"
#include "netio/asio.h"
#include "own_listeners.h"

namespace netio {

// Opens, binds (address reuse on) and listens on `endpoint`. Keep the registration as long as the
// acceptor is open and drop it when closing it. On failure the acceptor is closed and the error
// reads "listen tcp <addressText>: <step>: <reason>", the step being socket, setsockopt, bind or
// listen.
common::Result<OwnListener> listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                     const boost::asio::ip::tcp::endpoint& endpoint,
                                     const std::string& addressText);

// The same for an address literal and a port (0: any free port); the error names "<host>:<port>".
common::Result<OwnListener> openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                         int port);

}  // namespace netio
