#pragma once
// The process-wide event loop: one io_context, run by two threads, that carries every listener and
// relay of the TLS tunnels and the local proxies.
#include "netio/asio.h"

namespace netio {

// Started on first use; runs until the process ends.
boost::asio::io_context& ioContext();

}  // namespace netio
