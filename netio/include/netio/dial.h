#pragma once
// How the local proxies connect to a target or an upstream proxy.
#include <string>
#include <string_view>

#include "netio/asio.h"
#include "netio/destination_policy.h"

namespace netio {

// Connects `socket` (TCP_NODELAY on) to host:port. An address literal, bracketed or not, is used
// as it is; a name is resolved and its addresses are tried in order until one connects (a stock
// hosts file gives "localhost" as ::1 first, then 127.0.0.1). Addresses where this process itself
// listens are passed over, so a proxy never relays to itself; with none left the result is
// connection_refused, as for a closed port.
boost::asio::awaitable<boost::system::error_code> connectTcp(boost::asio::ip::tcp::socket& socket,
                                                             std::string_view host, std::string_view port);

// A dial to a target under a destination policy.
struct TargetDial {
  boost::system::error_code ec;
  std::string refusal;  // not empty: the policy refused the target (one line) and nothing was dialled
  bool refused() const { return !refusal.empty(); }
};

// connectTcp for a target the lab named: the policy judges the host first, then, where it asks
// for them, the addresses the name resolves to, and the connection is made to exactly those
// addresses (one lookup, no second one that could answer otherwise). A name that does not resolve
// is refused where only its addresses could have admitted it, else it fails as connectTcp does.
boost::asio::awaitable<TargetDial> connectTarget(boost::asio::ip::tcp::socket& socket, std::string_view host,
                                                 std::string_view port, const DestinationPolicy& policy);

// The policy's refusal of a target that an upstream proxy is to reach for us (empty: allowed).
// Where the verdict depends on addresses the name is resolved here, for the check alone; a name
// that does not resolve here is refused then, since what it would reach cannot be checked.
boost::asio::awaitable<std::string> refusalOfTarget(boost::asio::any_io_executor ex, std::string_view host,
                                                    std::string_view port, const DestinationPolicy& policy);

}  // namespace netio
