#include "netio/dial.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "own_listeners.h"

namespace netio {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::optional<tcp::endpoint> literalEndpoint(std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec || port.empty() || err != std::errc() || end != port.data() + port.size() || number > 65535)
    return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

asio::awaitable<error_code> connectTcp(tcp::socket& socket, std::string_view host, std::string_view port) {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literalEndpoint(host, port)) {
    // An address needs no lookup: the resolver would hand it to its own thread and back.
    endpoints.push_back(*literal);
  } else {
    tcp::resolver resolver(socket.get_executor());
    // Every address the name has, in the resolver's order; none left out because this machine
    // lacks a global address of that family (the loopback ones work regardless).
    auto results =
        co_await resolver.async_resolve(std::string(host), std::string(port), tcp::resolver::flags(),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  ec = asio::error::connection_refused;
  for (const auto& endpoint : endpoints) {
    if (isOwnListener(endpoint)) continue;
    error_code ignored;
    socket.close(ignored);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return ec;
    }
  }
  error_code ignored;
  socket.close(ignored);
  co_return ec;
}

}  // namespace netio
