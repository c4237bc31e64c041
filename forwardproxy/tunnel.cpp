#include "common/strings.h"
#include "core.h"
#include "netio/relay.h"

namespace forwardproxy {
namespace {

constexpr std::string_view kEstablished = "HTTP/1.0 200 OK\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

}  // namespace

template <typename Client>
Task<void> serveTunnel(std::shared_ptr<ProxyCore> core, Client client, std::string early,
                       std::string authority, uint64_t id) {
  core->log.info(id, "Running {} CONNECT handlers", 0);
  std::string target = tunnelTarget(authority);
  core->log.info(id, "Accepting CONNECT to {}", target);
  auto ex = co_await asio::this_coro::executor;
  const auto began = std::chrono::steady_clock::now();
  auto opened = co_await openTunnel(ex, target, core->env.tunnelUpstream(), core->policy());
  const bool refused = !opened.ok() && opened.error().refused();
  if (refused) {
    auto hp = common::splitHostPort(target);
    core->refused(hp.ok() ? std::string_view(hp->host) : std::string_view(target), opened.error().message());
  } else {
    if (opened.ok()) core->countConnect(began);
    core->countRequest(opened.ok());
  }
  error_code ec;
  if (!opened.ok()) {
    // The failure text stays here: the client only learns that the gateway failed, or refused.
    co_await asio::async_write(client, asio::buffer(refused ? kForbidden : kBadGateway),
                               redirect_error(use_awaitable, ec));
    if (ec) core->log.warn(id, "Error responding to client: {}", ec.message());
    client.close(ec);
    if (ec) core->log.warn(id, "Error closing client connection: {}", ec.message());
    co_return;
  }
  Conn conn = std::move(opened).value();
  // Closing both ends ends the relay; a tunnel may idle for long (a WebSocket, a database link),
  // but not for ever.
  netio::Deadline idle(client.get_executor(), [&] {
    core->log.info(id, "Closing CONNECT tunnel to {}: no data either way for {} s", target,
                   core->tunnelIdle.count());
    error_code ignored;
    client.close(ignored);
    conn.close();
  });
  const netio::IdleLimit limit{&idle, core->tunnelIdle};
  limit.moved();
  co_await asio::async_write(client, asio::buffer(kEstablished), redirect_error(use_awaitable, ec));
  auto onFailure = [&](const error_code& failure) {
    core->log.warn(id, "Error copying to client: {}", failure.message());
  };
  // Whatever either side sent before the tunnel opened goes first.
  if (!ec && !conn.leftover.empty())
    co_await asio::async_write(client, asio::buffer(conn.leftover), redirect_error(use_awaitable, ec));
  if (!ec && !early.empty()) {
    if (conn.tls)
      co_await asio::async_write(*conn.tls, asio::buffer(early), redirect_error(use_awaitable, ec));
    else
      co_await asio::async_write(*conn.tcp, asio::buffer(early), redirect_error(use_awaitable, ec));
  }
  if (ec) {
    onFailure(ec);
  } else {
    auto onEnded = [&](const error_code& end) {
      if (end && !netio::endOfStream(end) && !idle.expired()) onFailure(end);
    };
    // Half-close: each side learns of the other's end and may still answer.
    if (conn.tls)
      co_await netio::relay(client, *conn.tls, netio::RelayEnd::HalfClose, onEnded, limit);
    else
      co_await netio::relay(client, *conn.tcp, netio::RelayEnd::HalfClose, onEnded, limit);
  }
  conn.close();
  client.close(ec);
}

template Task<void> serveTunnel(std::shared_ptr<ProxyCore>, Tcp, std::string, std::string, uint64_t);
template Task<void> serveTunnel(std::shared_ptr<ProxyCore>, ssh::ForwardedStream, std::string, std::string,
                                uint64_t);

}  // namespace forwardproxy
