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

// The endpoints of host:port: the literal itself, or every address the name has, in the
// resolver's order; none left out because this machine lacks a global address of that family
// (the loopback ones work regardless).
asio::awaitable<error_code> endpointsOf(asio::any_io_executor ex, std::string_view host,
                                        std::string_view port, std::vector<tcp::endpoint>& endpoints) {
  if (auto literal = literalEndpoint(host, port)) {
    // An address needs no lookup: the resolver would hand it to its own thread and back.
    endpoints.push_back(*literal);
    co_return error_code();
  }
  error_code ec;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(std::string(host), std::string(port), tcp::resolver::flags(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return ec;
}

std::vector<asio::ip::address> addressesOf(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<asio::ip::address> out;
  out.reserve(endpoints.size());
  for (const auto& e : endpoints) out.push_back(e.address());
  return out;
}

asio::awaitable<error_code> connectAny(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  error_code ec = asio::error::connection_refused;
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

}  // namespace

asio::awaitable<error_code> connectTcp(tcp::socket& socket, std::string_view host, std::string_view port) {
  std::vector<tcp::endpoint> endpoints;
  if (error_code ec = co_await endpointsOf(socket.get_executor(), host, port, endpoints)) co_return ec;
  co_return co_await connectAny(socket, endpoints);
}

asio::awaitable<TargetDial> connectTarget(tcp::socket& socket, std::string_view host, std::string_view port,
                                          const DestinationPolicy& policy) {
  using Decision = DestinationPolicy::Decision;
  TargetDial dial;
  // A host refused by its name alone is not even looked up.
  DestinationPolicy::Verdict verdict = policy.judge(host);
  if (verdict.decision == Decision::Deny) {
    dial.refusal = std::move(verdict.reason);
    co_return dial;
  }
  std::vector<tcp::endpoint> endpoints;
  if ((dial.ec = co_await endpointsOf(socket.get_executor(), host, port, endpoints))) {
    // A name that only its addresses could have admitted, and that has none, is refused as such.
    if (verdict.decision == Decision::NeedAddresses) {
      verdict = policy.judge(host, {});
      if (verdict.decision == Decision::Deny) dial.refusal = std::move(verdict.reason);
    }
    co_return dial;
  }
  if (verdict.decision == Decision::NeedAddresses) {
    verdict = policy.judge(host, addressesOf(endpoints));
    if (verdict.decision == Decision::Deny) {
      dial.refusal = std::move(verdict.reason);
      co_return dial;
    }
  }
  dial.ec = co_await connectAny(socket, endpoints);
  co_return dial;
}

asio::awaitable<std::string> refusalOfTarget(asio::any_io_executor ex, std::string_view host,
                                             std::string_view port, const DestinationPolicy& policy) {
  using Decision = DestinationPolicy::Decision;
  DestinationPolicy::Verdict verdict = policy.judge(host);
  if (verdict.decision != Decision::NeedAddresses) co_return std::move(verdict.reason);
  std::vector<tcp::endpoint> endpoints;
  if (error_code ec = co_await endpointsOf(ex, host, port, endpoints))
    co_return DestinationPolicy::quotedHost(host) + " cannot be resolved here to check it: " + ec.message();
  co_return std::move(policy.judge(host, addressesOf(endpoints)).reason);
}

}  // namespace netio
