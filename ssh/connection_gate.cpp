#include "ssh/connection_gate.h"

#include <sys/resource.h>

#include <algorithm>

namespace ssh {

namespace {
// The process's own descriptors: the log, the monitoring API's listener and connections, service
// requests and pings, the local proxy's listener, name lookups; and per channel its node link and
// the one a reconnection dials while the old one closes, with room for a proxy's connection and
// lookups on the way.
constexpr size_t kReservedForProcess = 64;
constexpr size_t kReservedPerChannel = 8;
// Without a descriptor limit, a limit all the same (the process's memory is the bound then).
constexpr size_t kMostConnections = size_t{1} << 20;
// Even a very low descriptor limit leaves a few connections, rather than none at all.
constexpr size_t kFewestConnections = 16;
}  // namespace

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->leave();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() {
  if (gate_) gate_->leave();
}

std::shared_ptr<ConnectionGate> ConnectionGate::create(size_t limit, ostrellogging::Logger& logger) {
  return std::shared_ptr<ConnectionGate>(new ConnectionGate(limit, logger));
}

size_t ConnectionGate::limitForDescriptors(size_t channels) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const size_t reserved = kReservedForProcess + kReservedPerChannel * channels;
  const auto descriptors = static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, kMostConnections));
  return descriptors > reserved + kFewestConnections ? descriptors - reserved : kFewestConnections;
}

ConnectionGate::Ticket ConnectionGate::enter() {
  if (open_.fetch_add(1) >= limit_) {
    open_.fetch_sub(1);
    if (refused_.fetch_add(1) == 0)
      logger_.Warningf(
          "Refusing forwarded connections: {} are open, as many as the descriptor limit leaves room for",
          limit_);
    return {};
  }
  if (refused_.load(std::memory_order_relaxed) > 0) {
    if (const uint64_t refused = refused_.exchange(0); refused > 0)
      logger_.Infof("Accepting forwarded connections again after refusing {}", refused);
  }
  return Ticket(shared_from_this());
}

void ConnectionGate::leave() {
  open_.fetch_sub(1);
}

}  // namespace ssh
