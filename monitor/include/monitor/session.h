#pragma once
// The monitoring view of one running session: what it is (identity, proxy, start time), where it
// stands (launching, running, draining, ending) and the counters of its channels, proxy and service requests.
// The client fills it in as the session progresses; the API server and the closing summary read it.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/counters.h"

namespace monitor {

// Draining: a graceful end has begun; no new connection comes, the open ones may finish.
enum class Phase : int { Launching, Running, Draining, Ending };

// Fixed once the session is known.
struct SessionIdentity {
  std::string version;
  std::string tunnelId;
  long pid = 0;
  int64_t startedAtUnixMillis = 0;
  std::string serviceUrl;
  std::string proxyKind;           // "standard", "pac" or "bridge"
  std::string proxyAddress;        // host:port the forwarded connections are delivered to
  bool destinationPolicy = false;  // the local proxy refuses some targets (and counts the refusals)
};

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void setIdentity(SessionIdentity identity);
  SessionIdentity identity() const;

  // Registers a channel, the next in the session's order; its counters live as long as the session.
  std::shared_ptr<ChannelCounters> addChannel(const std::string& targetAddress);
  std::vector<std::shared_ptr<ChannelCounters>> channels() const;

  ProxyCounters& proxy() { return proxy_; }
  const ProxyCounters& proxy() const { return proxy_; }
  ServiceCounters& service() { return service_; }
  const ServiceCounters& service() const { return service_; }

  Phase phase() const { return static_cast<Phase>(phase_.load()); }
  // The launch succeeded (moves on only from Launching).
  void markRunning();
  // A graceful drain has begun (moves on from Launching or Running): not ready from now on.
  void markDraining();
  // The process is about to end; returns false when it was already ending.
  bool markEnding();

  // Empty when ready; otherwise a one-line reason.
  std::optional<std::string> notReadyReason() const;
  bool healthy() const { return phase() != Phase::Ending; }

 private:
  mutable std::mutex lock_;  // guards identity_ and channels_ (the counters themselves are atomic)
  SessionIdentity identity_;
  std::vector<std::shared_ptr<ChannelCounters>> channels_;
  ProxyCounters proxy_;
  ServiceCounters service_;
  std::atomic<int> phase_{static_cast<int>(Phase::Launching)};
};

// RFC 3339 UTC with seconds, e.g. "2026-12-15T12:00:00Z".
std::string rfc3339Utc(int64_t unixMillis);

// GET /info: identity, proxy and channels as JSON (no secret is held here to leak).
std::string infoJson(const Session& session);

// GET /metrics: Prometheus text exposition format 0.0.4.
std::string metricsText(const Session& session);

// The lines logged when the session ends: one per channel, then the total.
std::vector<std::string> summaryLines(const Session& session);

}  // namespace monitor
