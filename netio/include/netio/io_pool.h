#pragma once
// The process-wide event loop: one io_context, run by two threads, that carries every listener and
// relay of the TLS tunnels and the local proxies.
#include "netio/asio.h"

namespace netio {

// Started on first use; runs until the process ends.
boost::asio::io_context& ioContext();

// A strand of `loop`. Where `loop` is an io_context's executor, one that an any_io_executor holds
// in place (netio/loop_strand.h): asynchronous operations on it allocate no executors.
boost::asio::any_io_executor makeStrand(const boost::asio::any_io_executor& loop);

}  // namespace netio
