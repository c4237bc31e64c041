#pragma once
// The two kinds of byte stream the program's connections are: plain TCP and TLS over TCP.
#include "netio/asio.h"

#include <boost/asio/ssl.hpp>

namespace netio {

using TcpStream = boost::asio::ip::tcp::socket;
using TlsOverTcp = boost::asio::ssl::stream<TcpStream>;

}  // namespace netio
