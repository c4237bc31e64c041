#pragma once
// The kinds of byte stream the program's connections are: plain TCP, TLS over TCP, and the near end
// of an in-process socket pair (a channel's connection to its node).
#include "netio/asio.h"

#include <boost/asio/ssl.hpp>

namespace netio {

using TcpStream = boost::asio::ip::tcp::socket;
using TlsOverTcp = boost::asio::ssl::stream<TcpStream>;
using LocalStream = boost::asio::local::stream_protocol::socket;

}  // namespace netio
