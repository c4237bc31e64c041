#include "pac/pacproxy.h"

#include <fmt/format.h>

#include <array>

#include "common/strings.h"
#include "netio/dial.h"
#include "netio/io_pool.h"
#include "netio/listener.h"
#include "netio/tcp_copy.h"
#include "ostrellogging/ostrellogging.h"
#include "pac/request_chunk.h"

namespace pac {
namespace {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;
using Tcp = asio::ip::tcp::socket;
template <typename T>
using Task = asio::awaitable<T>;

constexpr size_t kFirstChunk = 4096;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Working a PAC decision out can take seconds (script download, reachability checks), so it runs
// here and never on the event loop's threads.
asio::thread_pool& decisionPool() {
  static asio::thread_pool* const pool = std::make_unique<asio::thread_pool>(kDecisionThreads).release();
  return *pool;
}

Task<error_code> dial(Tcp& socket, const std::string& host, const std::string& port) {
  const auto began = std::chrono::steady_clock::now();
  error_code ec = co_await netio::connectTcp(socket, host, port);
  if (auto* c = counters.load(std::memory_order_relaxed)) {
    if (!ec) c->targetConnect.observe(std::chrono::steady_clock::now() - began);
    c->request(!ec);
  }
  co_return ec;
}

// A client-chosen host inside quotes in a log line: control bytes escaped as in every log line,
// and quotes and backslashes too, so the host cannot seem to end early.
std::string escapedForLog(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return common::escapeControl(quoted);
}

std::string dialFailure(const Target& t, const error_code& ec) {
  return "dial tcp " + t.address() + ": " + ec.message();
}

Task<void> copyStream(Tcp& src, Tcp& dst) {
  error_code ec = co_await netio::copyTcp(src, dst);
  // Pass the end on, so a peer that waits for it (a keep-alive client after the server closed)
  // does not hold the relay open forever.
  dst.shutdown(Tcp::shutdown_send, ec);
  src.shutdown(Tcp::shutdown_receive, ec);
}

// Both directions at once; returns when both have ended and closes nothing.
Task<void> relay(Tcp& a, Tcp& b) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer otherDone(ex, asio::steady_timer::time_point::max());
  bool finished = false;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        co_await copyStream(b, a);
        finished = true;
        otherDone.cancel();
      },
      asio::detached);
  co_await copyStream(a, b);
  if (!finished) {
    error_code ignored;
    co_await otherDone.async_wait(redirect_error(use_awaitable, ignored));
  }
}

void closeUpstream(Tcp& s, const char* failureMessage) {
  error_code ec;
  s.close(ec);
  if (ec) ostrellogging::LogVerboseError(failureMessage, ec.message());
}

Task<void> handleHTTPDirect(Tcp& client, const std::string& request) {
  auto target = hostLineTarget(request);
  if (!target) {
    ostrellogging::LogVerboseWarning("Host line not found in request");
    co_return;
  }
  Tcp server(client.get_executor());
  if (co_await dial(server, target->host, target->port)) co_return;
  error_code ec;
  co_await asio::async_write(server, asio::buffer(request), redirect_error(use_awaitable, ec));
  if (ec) {
    ostrellogging::LogVerboseError("Error writing to server:", ec.message());
    co_return;
  }
  co_await relay(client, server);
  closeUpstream(server, "Error closing server connection:");
}

Task<void> handleDirect(Tcp& client, const std::string& request) {
  std::string_view line = firstLine(request);
  if (!common::startsWith(line, "CONNECT")) co_return co_await handleHTTPDirect(client, request);
  auto target = connectTarget(line);
  if (!target) co_return;
  Tcp server(client.get_executor());
  // An unreachable target closes the client without an answer.
  if (co_await dial(server, target->host, target->port)) co_return;
  error_code ec;
  co_await asio::async_write(client, asio::buffer(kEstablished), redirect_error(use_awaitable, ec));
  if (ec) {
    ostrellogging::LogVerboseError("Error writing to client:", ec.message());
    co_return;
  }
  // Bytes of the first chunk behind the CONNECT head are dropped: the chunk was the request.
  co_await relay(client, server);
  closeUpstream(server, "Error closing server connection:");
}

// Both CONNECT and plain requests: the chunk goes to the upstream unchanged, no credentials added,
// and whatever the upstream answers reaches the client unchanged.
Task<void> handleProxy(Tcp& client, const std::string& request, const proxydetect::ProxySettings& proxy) {
  Tcp upstream(client.get_executor());
  Target at{proxy.ProxyIp, proxy.ProxyPort};
  if (auto ec = co_await dial(upstream, at.host, at.port)) {
    ostrellogging::LogVerboseError("Error connecting to proxy:", dialFailure(at, ec));
    co_return;
  }
  error_code ec;
  co_await asio::async_write(upstream, asio::buffer(request), redirect_error(use_awaitable, ec));
  if (ec) {
    ostrellogging::LogVerboseError("Error writing to proxy:", ec.message());
    closeUpstream(upstream, "Error closing proxy connection:");
    co_return;
  }
  co_await relay(client, upstream);
  closeUpstream(upstream, "Error closing proxy connection:");
}

}  // namespace

struct PacProxy::Impl {
  explicit Impl(Decider d) : decider(std::move(d)), acceptor(asio::make_strand(netio::ioContext())) {}

  // Reads the first chunk. A host whose decision is known is routed here on the connection's
  // strand, so it never waits behind slow evaluations; any other host is decided on the decision
  // pool and the connection continues on its strand in route().
  Task<void> handleClient(std::shared_ptr<Impl> self, Tcp client) {
    auto request = std::make_shared<std::string>(kFirstChunk, '\0');
    error_code ec;
    size_t n = co_await client.async_read_some(asio::buffer(*request), redirect_error(use_awaitable, ec));
    if (ec) {
      client.close(ec);
      co_return;
    }
    request->resize(n);
    auto conn = std::make_shared<Tcp>(std::move(client));
    std::string host = getHostFromRequest(*request);
    if (auto known = decider.known ? decider.known(host) : std::nullopt)
      co_return co_await route(conn, request, std::move(host), *known);
    asio::post(decisionPool(), [self, conn, request, host = std::move(host)]() mutable {
      common::Result<Decision> decided = self->decide(host);
      auto ex = conn->get_executor();
      if (!decided) {
        asio::post(ex, [conn] {
          error_code ignored;
          conn->close(ignored);
        });
        return;
      }
      asio::co_spawn(ex, self->route(conn, request, std::move(host), std::move(decided).value()),
                     asio::detached);
    });
  }

  // Whatever goes wrong deciding for one host (a script error, its time or memory budget, a failed
  // download) costs that connection only: the session and every other connection go on.
  common::Result<Decision> decide(const std::string& host) {
    common::Result<Decision> decided = common::Error("no decision");
    try {
      decided = decider.decide(host);
    } catch (const std::exception& e) {
      decided = common::Error(e.what());
    }
    if (!decided)
      ostrellogging::_log.Errorf("PAC decision for host \"{}\" failed, connection closed: {}",
                                 escapedForLog(host), escapedForLog(decided.error().message()));
    return decided;
  }

  Task<void> route(std::shared_ptr<Tcp> client, std::shared_ptr<std::string> request, std::string host,
                   Decision proxy) {
    if (proxy) {
      ostrellogging::LogVerboseDebug("[PROXY] Using proxy for URL: " + host + " via " + proxy->ToLogString());
      co_await handleProxy(*client, *request, *proxy);
    } else {
      ostrellogging::LogVerboseDebug("[DIRECT] Using direct connection for URL: " + host);
      co_await handleDirect(*client, *request);
    }
    error_code ec;
    client->close(ec);
    if (ec) ostrellogging::LogVerboseWarning("Oops, couldn't close the connection properly.");
  }

  // `self` is a parameter so that the frame owns the proxy from its creation on, not from its first
  // step: the caller may drop its reference before the loop first runs.
  Task<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      Tcp socket(asio::make_strand(netio::ioContext()));
      error_code ec;
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        ostrellogging::LogVerboseDebug("Error accepting connection:", ec.message());
        // Out of descriptors and the like: pause briefly instead of spinning on the error.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, handleClient(self, std::move(socket)), asio::detached);
    }
  }

  Decider decider;
  asio::ip::tcp::acceptor acceptor;
  // Set by listen() before the accept loop starts, dropped on the acceptor's strand by close().
  netio::OwnListener registration;
};

std::shared_ptr<PacProxy> PacProxy::create(Decider decider) {
  return std::shared_ptr<PacProxy>(new PacProxy(std::make_shared<Impl>(std::move(decider))));
}

PacProxy::PacProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacProxy::~PacProxy() = default;

common::Error PacProxy::listen(const std::string& host, int port) {
  auto registration = netio::openListener(impl_->acceptor, host, port);
  if (!registration) return registration.error();
  impl_->registration = std::move(registration).value();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(impl_), asio::detached);
  return {};
}

int PacProxy::port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void PacProxy::close() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->registration.reset();
  });
}

}  // namespace pac
