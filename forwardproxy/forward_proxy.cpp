#include "forwardproxy/forward_proxy.h"

#include <fmt/format.h>

#include "forwardproxy/core.h"
#include "netio/io_pool.h"
#include "netio/listener.h"

namespace forwardproxy {

using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

struct ForwardProxy::Impl {
  explicit Impl(std::shared_ptr<ProxyCore> c)
      : core(std::move(c)), acceptor(asio::make_strand(netio::ioContext())) {}

  // `self` is a parameter so that the frame owns the proxy from its creation on, not from its first
  // step: the caller may drop its reference before the loop first runs.
  Task<void> acceptLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
    for (;;) {
      // Each connection gets its own strand: its coroutines never run at the same time.
      Tcp socket(asio::make_strand(netio::ioContext()));
      error_code ec;
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: pause briefly instead of spinning on the error.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveClient(core, std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<ProxyCore> core;
  asio::ip::tcp::acceptor acceptor;
  // Set by listen() before the accept loop starts, dropped on the acceptor's strand by close().
  netio::OwnListener registration;
};

std::shared_ptr<ForwardProxy> ForwardProxy::create(Options options) {
  auto core = std::make_shared<ProxyCore>(
      Environment::fromProcess(), ProxyLog(options.verbose, std::move(options.logSink)), options.counters);
  return std::shared_ptr<ForwardProxy>(new ForwardProxy(std::make_shared<Impl>(std::move(core))));
}

ForwardProxy::ForwardProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForwardProxy::~ForwardProxy() = default;

common::Error ForwardProxy::listen(const std::string& host, int port) {
  auto registration = netio::openListener(impl_->acceptor, host, port);
  if (!registration) return registration.error();
  impl_->registration = std::move(registration).value();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(impl_), asio::detached);
  return {};
}

int ForwardProxy::port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void ForwardProxy::close() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->registration.reset();
  });
}

}  // namespace forwardproxy
