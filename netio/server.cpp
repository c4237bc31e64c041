#include "netio/server.h"

#include <atomic>

#include "listener.h"
#include "netio/io_pool.h"

namespace netio {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

struct Server::Impl {
  Impl(ConnectionHandler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), acceptor(makeStrand(ioContext().get_executor())) {}

  common::Error start(std::shared_ptr<Impl> self, common::Result<OwnListener> opened) {
    if (!opened) return opened.error();
    registration = std::move(opened).value();
    asio::co_spawn(acceptor.get_executor(), acceptLoop(std::move(self)), asio::detached);
    return {};
  }

  // `self` is a parameter so that the frame owns the server from its creation on, not from its
  // first step: the caller may drop its reference before the loop first runs.
  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Each connection gets its own strand: its coroutines never run at the same time.
      tcp::socket socket(makeStrand(ioContext().get_executor()));
      error_code ec;
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        if (options.onAcceptError) options.onAcceptError(ec);
        asio::steady_timer pause(co_await asio::this_coro::executor, options.acceptRetryDelay);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      if (options.maxConnections > 0 && connections.load() >= options.maxConnections) {
        socket.close(ec);
        continue;
      }
      if (options.noDelay) socket.set_option(tcp::no_delay(true), ec);
      ++connections;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(self, std::move(socket)), asio::detached);
    }
  }

  // `self` keeps the handler and the count alive for as long as the connection is served.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    struct Count {
      std::atomic<int>& n;
      ~Count() { --n; }
    } counted{self->connections};
    co_await self->handler(std::move(socket));
  }

  ConnectionHandler handler;
  ForwardedHandler forwardedHandler;
  const ServerOptions options;
  tcp::acceptor acceptor;
  // Set by listen() before the accept loop starts, dropped on the acceptor's strand by close().
  OwnListener registration;
  std::atomic<int> connections{0};
};

Server::Server(ConnectionHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::Server(const Server&) = default;
Server& Server::operator=(const Server&) = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

common::Error Server::listen(const std::string& host, int port) {
  return impl_->start(impl_, openListener(impl_->acceptor, host, port));
}

common::Error Server::listen(const tcp::endpoint& endpoint, const std::string& addressText) {
  return impl_->start(impl_, listenOn(impl_->acceptor, endpoint, addressText));
}

tcp::endpoint Server::localEndpoint() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? tcp::endpoint() : endpoint;
}

int Server::port() const {
  return localEndpoint().port();
}

void Server::close() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->registration.reset();
  });
}

void Server::serveForwardedWith(ForwardedHandler handler) {
  impl_->forwardedHandler = std::move(handler);
}

const ForwardedHandler& Server::forwardedHandler() const {
  return impl_->forwardedHandler;
}

}  // namespace netio
