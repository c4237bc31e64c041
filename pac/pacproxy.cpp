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
#include "ssh/forwarded_stream.h"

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

// A connection's far side and what the destination policy has to say about it.
struct FarSide {
  Target at;  // what is dialled: the lab's target, or the upstream proxy
  // The lab's target when an upstream proxy is to reach it: judged here before the upstream is
  // dialled. None for a direct leg, whose target `at` is judged itself.
  std::optional<Target> throughUpstream;
  // A plain request's absolute-form target, which the upstream goes by, where it differs from the
  // Host line: judged as well, so that a Host line cannot vouch for another target.
  std::optional<Target> alsoThroughUpstream;
  bool unknownTarget = false;  // an upstream leg whose request names no target
};

// The policy's refusal of a leg, or the dial's outcome. A refused leg dials nothing.
struct Dialled {
  error_code ec;
  bool refused = false;
};

Task<Dialled> dial(Tcp& socket, const FarSide& far, monitor::ProxyCounters* counters,
                   netio::DestinationGuard* guard) {
  Dialled out;
  std::string refusal;
  std::string_view refusedHost = far.at.host;
  const auto began = std::chrono::steady_clock::now();
  if (!guard || guard->policy().empty()) {
    out.ec = co_await netio::connectTcp(socket, far.at.host, far.at.port);
  } else if (far.unknownTarget) {
    refusal = "the request names no host to check";
    refusedHost = {};
  } else if (far.throughUpstream) {
    for (const auto* t : {&far.throughUpstream, &far.alsoThroughUpstream}) {
      if (!*t || !refusal.empty()) continue;
      refusedHost = (*t)->host;
      refusal =
          co_await netio::refusalOfTarget(socket.get_executor(), (*t)->host, (*t)->port, guard->policy());
    }
    if (refusal.empty()) out.ec = co_await netio::connectTcp(socket, far.at.host, far.at.port);
  } else {
    netio::TargetDial d = co_await netio::connectTarget(socket, far.at.host, far.at.port, guard->policy());
    refusal = std::move(d.refusal);
    out.ec = d.ec;
  }
  if (!refusal.empty()) {
    out.refused = true;
    if (counters) counters->denied();
    guard->refused(refusedHost, refusal);
    co_return out;
  }
  if (auto* c = counters) {
    if (!out.ec) c->targetConnect.observe(std::chrono::steady_clock::now() - began);
    c->request(!out.ec);
  }
  co_return out;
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
  FarSide far;
  std::string_view opening;  // the first bytes, to the far side or (openingToClient) to the client
  bool openingToClient = false;
  const char* dialFailure = nullptr;  // none: an unreachable far side closes the client silently
  const char* writeFailure = "";
  const char* closeFailure = "";
  monitor::ProxyCounters* counters = nullptr;  // counts the dial; null counts nothing
  std::chrono::seconds idle{};                 // no byte either way for this long closes both; zero: never
  netio::DestinationGuard* guard = nullptr;    // what the lab may reach; null: everything
};

// Dials the far side, sends the opening, relays both ways until both directions have ended and
// closes the far side; the client stays open for the caller.
template <typename Client>
Task<void> dialAndRelay(Client& client, Leg leg) {
  Tcp far(client.get_executor());
  // A refused target closes the client without an answer, as an unreachable one does.
  Dialled dialled = co_await dial(far, leg.far, leg.counters, leg.guard);
  if (dialled.refused) co_return;
  if (auto ec = dialled.ec) {
    if (leg.dialFailure)
      ostrellogging::LogVerboseError(leg.dialFailure, dialFailure(leg.far.at, ec),
                                     ostrellogging::errorField(ec.message()));
    co_return;
  }
  // Closing both ends ends the relay.
  netio::Deadline deadline(client.get_executor(), [&] {
    using netio::close;  // a forwarded channel's is its own, found by argument-dependent lookup
    close(client);
    close(far);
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
                        std::chrono::seconds idle, netio::DestinationGuard* guard) {
  std::string_view line = firstLine(request);
  Leg leg;
  leg.counters = counters;
  leg.idle = idle;
  leg.guard = guard;
  leg.closeFailure = "Error closing server connection:";
  if (common::startsWith(line, "CONNECT")) {
    auto target = connectTarget(line);
    if (!target) co_return;
    // An unreachable target closes the client without an answer. Bytes of the first chunk behind
    // the CONNECT head are dropped: the chunk was the request.
    leg.far.at = *target;
    leg.opening = kEstablished;
    leg.openingToClient = true;
    leg.writeFailure = "Error writing to client:";
  } else {
    auto target = hostLineTarget(request);
    if (!target) {
      ostrellogging::LogVerboseWarning("Host line not found in request");
      co_return;
    }
    leg.far.at = *target;
    leg.opening = request;
    leg.writeFailure = "Error writing to server:";
  }
  co_await dialAndRelay(client, std::move(leg));
}

// Both CONNECT and plain requests: the chunk goes to the upstream unchanged, no credentials added,
// and whatever the upstream answers reaches the client unchanged.
template <typename Client>
Task<void> handleProxy(Client& client, const std::string& request, const proxydetect::ProxySettings& proxy,
                       monitor::ProxyCounters* counters, std::chrono::seconds idle,
                       netio::DestinationGuard* guard) {
  Leg leg;
  leg.counters = counters;
  leg.idle = idle;
  leg.guard = guard;
  leg.far.at = Target{proxy.ProxyIp, proxy.ProxyPort};
  // The target the upstream will be asked for, as the direct route would take it.
  std::string_view line = firstLine(request);
  if (common::startsWith(line, "CONNECT")) {
    leg.far.throughUpstream = connectTarget(line);
  } else {
    leg.far.throughUpstream = hostLineTarget(request);
    auto inLine = requestLineTarget(line);
    if (!leg.far.throughUpstream)
      leg.far.throughUpstream = std::move(inLine);
    else if (inLine && inLine->address() != leg.far.throughUpstream->address())
      leg.far.alsoThroughUpstream = std::move(inLine);
  }
  leg.far.unknownTarget = !leg.far.throughUpstream;
  leg.opening = request;
  leg.dialFailure = "Error connecting to proxy:";
  leg.writeFailure = "Error writing to proxy:";
  leg.closeFailure = "Error closing proxy connection:";
  co_await dialAndRelay(client, std::move(leg));
}

// Routes the client connections of one proxy.
struct Router {
  Router(Decider d, monitor::ProxyCounters* c, std::chrono::seconds i,
         std::shared_ptr<netio::DestinationGuard> g)
      : decider(std::move(d)), counters(c), tunnelIdle(i), guard(std::move(g)) {}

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
      netio::Deadline firstChunk(client.get_executor(), [&client] {
        using netio::close;
        close(client);
      });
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
      co_await handleProxy(*client, *request, *proxy, counters, tunnelIdle, guard.get());
    } else {
      ostrellogging::LogVerboseDebug("[DIRECT] Using direct connection for URL: " + host);
      co_await handleDirect(*client, *request, counters, tunnelIdle, guard.get());
    }
    error_code ec;
    client->close(ec);
    if (ec) ostrellogging::LogVerboseWarning("Oops, couldn't close the connection properly.");
  }

  Decider decider;
  monitor::ProxyCounters* counters;
  std::chrono::seconds tunnelIdle;
  std::shared_ptr<netio::DestinationGuard> guard;
};

}  // namespace

netio::Server createPacProxy(Decider decider, monitor::ProxyCounters* counters,
                             std::chrono::seconds tunnelIdle,
                             std::shared_ptr<netio::DestinationGuard> destinations) {
  auto router = std::make_shared<Router>(std::move(decider), counters, tunnelIdle, std::move(destinations));
  netio::Server server([router](Tcp client) { return router->handleClient(router, std::move(client)); },
                       netio::ServerOptions{.onAcceptError = [](const error_code& ec) {
                         ostrellogging::LogVerboseDebug("Error accepting connection:", ec.message());
                       }});
  server.serveForwardedWith(
      [router](ssh::ForwardedStream client) { return router->handleClient(router, std::move(client)); });
  return server;
}

}  // namespace pac
