#include "forwardproxy/forward_proxy.h"

#include "core.h"
#include "netio/server.h"

namespace forwardproxy {

struct ForwardProxy::Impl {
  explicit Impl(std::shared_ptr<ProxyCore> c)
      : core(std::move(c)),
        server([core = core](Tcp client) { return serveClient(core, std::move(client)); }) {}
  std::shared_ptr<ProxyCore> core;
  netio::Server server;
};

std::shared_ptr<ForwardProxy> ForwardProxy::create(Options options) {
  auto core = std::make_shared<ProxyCore>(
      Environment::fromProcess(), ProxyLog(options.verbose, std::move(options.logSink)), options.counters);
  return std::shared_ptr<ForwardProxy>(new ForwardProxy(std::make_shared<Impl>(std::move(core))));
}

ForwardProxy::ForwardProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForwardProxy::~ForwardProxy() = default;

common::Error ForwardProxy::listen(const std::string& host, int port) {
  return impl_->server.listen(host, port);
}

int ForwardProxy::port() const {
  return impl_->server.port();
}

void ForwardProxy::close() {
  impl_->server.close();
}

void ForwardProxy::serve(netio::InprocStream client) {
  auto ex = client.get_executor();
  asio::co_spawn(ex, serveClient(impl_->core, std::move(client)), asio::detached);
}

}  // namespace forwardproxy
