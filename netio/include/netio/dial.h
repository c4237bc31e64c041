#pragma once
// How the local proxies connect to a target or an upstream proxy.
#include <string_view>

#include "netio/asio.h"

namespace netio {

// Connects `socket` (TCP_NODELAY on) to host:port. An address literal, bracketed or not, is used
// as it is; a name is resolved and its addresses are tried in order until one connects (a stock
// hosts file gives "localhost" as ::1 first, then 127.0.0.1). Addresses where this process itself
// listens are passed over, so a proxy never relays to itself; with none left the result is
// connection_refused, as for a closed port.
boost::asio::awaitable<boost::system::error_code> connectTcp(boost::asio::ip::tcp::socket& socket,
                                                             std::string_view host, std::string_view port);

}  // namespace netio
