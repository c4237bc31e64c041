#pragma once
// What the session counts while it runs, in plain atomics: the data path increments them with
// relaxed stores and never takes a lock, and readers (the API, the closing summary) take a
// snapshot that may be a moment old. No I/O and no Asio here, so the SSH pump and the proxies can
// count without depending on the monitoring server.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace monitor {

enum class ChannelState : int { Connecting, Up, Down, GaveUp };

inline const char* stateName(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting:
      return "connecting";
    case ChannelState::Up:
      return "up";
    case ChannelState::Down:
      return "down";
    case ChannelState::GaveUp:
      return "gave-up";
  }
  return "down";
}

inline int64_t unixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One channel of the session (a TLS tunnel with its reverse SSH connection).
struct ChannelCounters {
  explicit ChannelCounters(std::string targetAddress, std::size_t place = 0)
      : address(std::move(targetAddress)), position(place) {}

  const std::string address;  // the channel's target address, as the service named it
  // The channel's place in the session, from 0: it tells channels apart where the service gave
  // several the same address.
  const std::size_t position;
  std::atomic<uint64_t> connectionsTotal{0};
  std::atomic<uint64_t> connectionsActive{0};
  std::atomic<uint64_t> bytesToLab{0};    // from the local side into the channel
  std::atomic<uint64_t> bytesFromLab{0};  // from the channel to the local side
  std::atomic<uint64_t> reconnects{0};    // times the SSH connection came up again after being up

  ChannelState state() const { return static_cast<ChannelState>(state_.load(std::memory_order_relaxed)); }
  int64_t sinceUnixMillis() const { return since_.load(std::memory_order_relaxed); }

  void setState(ChannelState next) {
    if (state_.exchange(static_cast<int>(next), std::memory_order_relaxed) != static_cast<int>(next))
      since_.store(unixMillisNow(), std::memory_order_relaxed);
  }
  // The SSH connection is up; a second time and later it counts as a reconnect.
  void markUp() {
    if (everUp_.exchange(true, std::memory_order_relaxed)) reconnects.fetch_add(1, std::memory_order_relaxed);
    setState(ChannelState::Up);
  }

  void connectionOpened() {
    connectionsTotal.fetch_add(1, std::memory_order_relaxed);
    connectionsActive.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { connectionsActive.fetch_sub(1, std::memory_order_relaxed); }
  void addToLab(uint64_t n) { bytesToLab.fetch_add(n, std::memory_order_relaxed); }
  void addFromLab(uint64_t n) { bytesFromLab.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<int> state_{static_cast<int>(ChannelState::Connecting)};
  std::atomic<int64_t> since_{unixMillisNow()};
  std::atomic<bool> everUp_{false};
};

// A cumulative histogram of durations with fixed bucket bounds (seconds).
class DurationHistogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

  void observe(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);  // the last slot is +Inf only
    count_.fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count()),
                        std::memory_order_relaxed);
  }
  // Observations in bucket i alone (not cumulative); i == kBounds.size() is above the last bound.
  uint64_t bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sumSeconds() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNanos_{0};
};

// One local proxy: requests (a CONNECT or a plain request each) and its connect time to targets.
struct ProxyCounters {
  std::atomic<uint64_t> requestsOk{0};
  std::atomic<uint64_t> requestsError{0};
  std::atomic<uint64_t> requestsDenied{0};  // refused by the destination policy, nothing dialled
  DurationHistogram targetConnect;

  void request(bool ok) { (ok ? requestsOk : requestsError).fetch_add(1, std::memory_order_relaxed); }
  void denied() { requestsDenied.fetch_add(1, std::memory_order_relaxed); }
};

enum class ServiceRequest : int { Start, Status, Ping, Stop };
inline constexpr std::array<const char*, 4> kServiceRequestNames = {"start", "status", "ping", "stop"};

// Requests to the session service by kind and outcome.
struct ServiceCounters {
  void record(ServiceRequest kind, bool ok) {
    counts_[static_cast<std::size_t>(kind)][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t count(ServiceRequest kind, bool ok) const {
    return counts_[static_cast<std::size_t>(kind)][ok ? 0 : 1].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::array<std::atomic<uint64_t>, 2>, 4> counts_{};
};

}  // namespace monitor
