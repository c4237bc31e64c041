#include "pac/pacproxy.h"

#include <fmt/format.h>

#include <array>

#include "common/strings.h"
#include "decision_pool.h"
#include "netio/dial.h"
#include "netio/relay.h"
#include "netio/server.h"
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

// A decision thread left idle this long leaves.
constexpr std::chrono::seconds kDecisionThreadIdle{10};

// Working a PAC decision out can take seconds (script download, reachability checks), so it runs
// here and never on the event loop's threads.
DecisionPool& decisionPool() {
  static DecisionPool* const pool =
      std::make_unique<DecisionPool>(kDecisionThreads, kDecisionThreadIdle).release();
  return *pool;
}

Task<error_code> dial(Tcp& socket, const std::string& host, const std::string& port,
                      monitor::ProxyCounters* counters) {
  const auto began = std::chrono::steady_clock::now();
  error_code ec = co_await netio::connectTcp(socket, host, port);
  if (auto* c = counters) {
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

void closeUpstream(Tcp& s, const char* failureMessage) {
  error_code ec;
  s.close(ec);
  if (ec)
    ostrellogging::LogVerboseError(failureMessage, ec.message(), ostrellogging::errorField(ec.message()));
}

// One route of a client connection: the far side to dial, what to send first and the words of
// its log lines.
struct Leg {
  Target at;
  std::string_view opening;  // the first bytes, to the far side or (openingToClient) to the client
  bool openingToClient = false;
  const char* dialFailure = nullptr;  // none: an unreachable far side closes the client silently
  const char* writeFailure = "";
  const char* closeFailure = "";
  monitor::ProxyCounters* counters = nullptr;  // counts the dial; null counts nothing
  std::chrono::seconds idle{};                 // no byte either way for this long closes both; zero: never
};

// Dials the far side, sends the opening, relays both ways until both directions have ended and
// closes the far side; the client stays open for the caller.
template <typename Client>
Task<void> dialAndRelay(Client& client, Leg leg) {
  Tcp far(client.get_executor());
  if (auto ec = co_await dial(far, leg.at.host, leg.at.port, leg.counters)) {
    if (leg.dialFailure)
      ostrellogging::LogVerboseError(leg.dialFailure, dialFailure(leg.at, ec),
                                     ostrellogging::errorField(ec.message()));
    co_return;
  }
  // Closing both ends ends the relay.
  netio::Deadline deadline(client.get_executor(), [&] {
    netio::close(client);
    netio::close(far);
  });
  const netio::IdleLimit idle{&deadline, leg.idle};
  idle.moved();
  error_code ec;
  if (leg.openingToClient)
    co_await asio::async_write(client, asio::buffer(leg.opening), redirect_error(use_awaitable, ec));
  else
    co_await asio::async_write(far, asio::buffer(leg.opening), redirect_error(use_awaitable, ec));
  if (ec)
    ostrellogging::LogVerboseError(leg.writeFailure, ec.message(), ostrellogging::errorField(ec.message()));
  else  // half-close: a keep-alive client learns that the server closed, and the relay ends
    co_await netio::relay(client, far, netio::RelayEnd::HalfClose, {}, idle);
  closeUpstream(far, leg.closeFailure);
}

template <typename Client>
Task<void> handleDirect(Client& client, const std::string& request, monitor::ProxyCounters* counters,
                        std::chrono::seconds idle) {
  std::string_view line = firstLine(request);
  Leg leg;
  leg.counters = counters;
  leg.idle = idle;
  leg.closeFailure = "Error closing server connection:";
  if (common::startsWith(line, "CONNECT")) {
    auto target = connectTarget(line);
    if (!target) co_return;
    // An unreachable target closes the client without an answer. Bytes of the first chunk behind
    // the CONNECT head are dropped: the chunk was the request.
    leg.at = *target;
    leg.opening = kEstablished;
    leg.openingToClient = true;
    leg.writeFailure = "Error writing to client:";
  } else {
    auto target = hostLineTarget(request);
    if (!target) {
      ostrellogging::LogVerboseWarning("Host line not found in request");
      co_return;
    }
    leg.at = *target;
    leg.opening = request;
    leg.writeFailure = "Error writing to server:";
  }
  co_await dialAndRelay(client, std::move(leg));
}

// Both CONNECT and plain requests: the chunk goes to the upstream unchanged, no credentials added,
// and whatever the upstream answers reaches the client unchanged.
template <typename Client>
Task<void> handleProxy(Client& client, const std::string& request, const proxydetect::ProxySettings& proxy,
                       monitor::ProxyCounters* counters, std::chrono::seconds idle) {
  Leg leg;
  leg.counters = counters;
  leg.idle = idle;
  leg.at = Target{proxy.ProxyIp, proxy.ProxyPort};
  leg.opening = request;
  leg.dialFailure = "Error connecting to proxy:";
  leg.writeFailure = "Error writing to proxy:";
  leg.closeFailure = "Error closing proxy connection:";
  co_await dialAndRelay(client, std::move(leg));
}

// Routes the client connections of one proxy.
struct Router {
  Router(Decider d, monitor::ProxyCounters* c, std::chrono::seconds i)
      : decider(std::move(d)), counters(c), tunnelIdle(i) {}

  // Reads the first chunk. A host whose decision is known is routed here on the connection's
  // strand, so it never waits behind slow evaluations; any other host is decided on the decision
  // pool and the connection continues on its strand in route().
  template <typename Client>
  Task<void> handleClient(std::shared_ptr<Router> self, Client client) {
    auto request = std::make_shared<std::string>(kFirstChunk, '\0');
    error_code ec;
    size_t n = 0;
    {
      // A connection that sends nothing holds a descriptor (or a forwarded channel) for nothing.
      netio::Deadline firstChunk(client.get_executor(), [&client] { netio::close(client); });
      firstChunk.after(kFirstChunkDeadline);
      n = co_await client.async_read_some(asio::buffer(*request), redirect_error(use_awaitable, ec));
    }
    if (ec) {
      client.close(ec);
      co_return;
    }
    request->resize(n);
    auto conn = std::make_shared<Client>(std::move(client));
    std::string host = getHostFromRequest(*request);
    if (auto known = decider.known ? decider.known(host) : std::nullopt)
      co_return co_await route(conn, request, std::move(host), *known);
    // The connection goes back to its strand whole: the decision thread keeps no reference, so the
    // connection is never closed or destroyed there (a forwarded channel belongs to its strand).
    decisionPool().post([self, conn = std::move(conn), request, host = std::move(host)]() mutable {
      common::Result<Decision> decided = self->decide(host);
      auto ex = conn->get_executor();
      if (!decided) {
        asio::post(ex, [conn = std::move(conn)] {
          error_code ignored;
          conn->close(ignored);
        });
        return;
      }
      asio::co_spawn(ex, self->route(std::move(conn), request, std::move(host), std::move(decided).value()),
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

  template <typename Client>
  Task<void> route(std::shared_ptr<Client> client, std::shared_ptr<std::string> request, std::string host,
                   Decision proxy) {
    if (proxy) {
      ostrellogging::LogVerboseDebug("[PROXY] Using proxy for URL: " + host + " via " + proxy->ToLogString());
      co_await handleProxy(*client, *request, *proxy, counters, tunnelIdle);
    } else {
      ostrellogging::LogVerboseDebug("[DIRECT] Using direct connection for URL: " + host);
      co_await handleDirect(*client, *request, counters, tunnelIdle);
    }
    error_code ec;
    client->close(ec);
    if (ec) ostrellogging::LogVerboseWarning("Oops, couldn't close the connection properly.");
  }

  Decider decider;
  monitor::ProxyCounters* counters;
  std::chrono::seconds tunnelIdle;
};

}  // namespace

netio::Server createPacProxy(Decider decider, monitor::ProxyCounters* counters,
                             std::chrono::seconds tunnelIdle) {
  auto router = std::make_shared<Router>(std::move(decider), counters, tunnelIdle);
  return netio::Server([router](auto client) { return router->handleClient(router, std::move(client)); },
                       netio::ServerOptions{.onAcceptError = [](const error_code& ec) {
                         ostrellogging::LogVerboseDebug("Error accepting connection:", ec.message());
                       }});
}

}  // namespace pac
