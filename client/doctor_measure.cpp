#include "doctor_measure.h"

#include "netio/asio.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "client/config.h"
#include "common/strings.h"
#include "netio/io_pool.h"
#include "nodedial/node_dialer.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/auth_key.h"
#include "ssh/session.h"
#include "ssh/user_key.h"

namespace client {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPings = 10;
// The upload burst: large enough that the path's rate, not its round trip, decides its time on a
// fast link; small enough that a slow one carries it within the limit.
constexpr std::size_t kBurstBytes = 8 * 1024 * 1024;
constexpr auto kSshLimit = 10s;
constexpr auto kPingLimit = 5s;
constexpr auto kBurstLimit = 30s;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
std::string ms(Clock::duration d) {
  return fmt::format("{:.3f} ms", millis(d));
}
double mebibytes(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// Stops the session when a step overruns its limit: the step's wait then ends with an error.
class StepLimit {
 public:
  StepLimit(const asio::any_io_executor& executor, ssh::Session& session)
      : timer_(executor), session_(&session) {}
  void arm(Clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      expired_ = true;
      session_->stop();
    });
  }
  void disarm() { timer_.cancel(); }
  bool expired() const { return expired_; }

 private:
  asio::steady_timer timer_;
  ssh::Session* session_;
  bool expired_ = false;
};

struct NodeTarget {
  std::string address;  // host:port, as the session names the node
  nodedial::NodeDialParams params;
  std::shared_ptr<const nodedial::TunnelCredentials> credentials;
  common::Error credentialsError;  // why `credentials` is null
  std::string user;
  std::shared_ptr<const ssh::AuthKey> key;
};

class NodeMeasure {
 public:
  explicit NodeMeasure(NodeTarget target) : t_(std::move(target)), prefix_("Node " + t_.address + ": ") {}

  asio::awaitable<void> run() {
    auto stream = co_await dial();
    if (!stream) co_return;
    auto session = co_await handshake(std::move(stream));
    if (!session) co_return;
    StepLimit limit(co_await asio::this_coro::executor, *session);
    if (co_await roundTrips(*session, limit) && co_await upload(*session, limit))
      info("slowest stage: " + slowestStageText(times_));
    limit.disarm();
    session->stop();
  }

 private:
  void info(const std::string& text) { _log->Info(prefix_ + text); }
  void failed(const std::string& stage, const common::Error& err) {
    _log->Error(prefix_ + stage + " failed: " + err.text(), ostrellogging::errorField(err.message()));
  }

  asio::awaitable<std::shared_ptr<nodedial::TlsStream>> dial() {
    auto times = std::make_shared<nodedial::DialTimes>();
    t_.params.times = times;
    auto dialer = nodedial::nodeDialer(t_.params, t_.credentials);
    if (!dialer) {
      failed("TCP connect", dialer.error());
      co_return nullptr;
    }
    auto stream = co_await (*dialer)();
    if (!stream) {
      failed(times->connected ? "TLS handshake" : "TCP connect", stream.error());
      co_return nullptr;
    }
    times_.tcp = times->connect;
    times_.tls = times->tls;
    info("TCP connect " + ms(times_.tcp));
    info("TLS handshake " + ms(times_.tls));
    co_return std::move(*stream);
  }

  asio::awaitable<std::optional<ssh::Session>> handshake(std::shared_ptr<nodedial::TlsStream> stream) {
    ssh::SessionSettings settings;
    settings.protocol.user = t_.user;
    settings.protocol.key = t_.key;
    settings.setupTimeout = kSshLimit;
    const auto started = Clock::now();
    auto session = co_await ssh::Session::handshake(std::move(stream), std::move(settings));
    if (!session) {
      failed("SSH handshake", session.error());
      co_return std::nullopt;
    }
    times_.ssh = Clock::now() - started;
    info("SSH handshake " + ms(times_.ssh));
    co_return std::move(*session);
  }

  // One step's error: its own, or that it ran out of time.
  static common::Error stepError(const common::Error& err, const StepLimit& limit, Clock::duration allowed) {
    if (!limit.expired()) return err;
    return common::errorf("no reply in {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(allowed).count());
  }

  asio::awaitable<bool> roundTrips(ssh::Session& session, StepLimit& limit) {
    std::vector<Clock::duration> samples;
    for (int i = 0; i < kPings; ++i) {
      limit.arm(kPingLimit);
      auto rtt = co_await session.ping();
      limit.disarm();
      if (!rtt) {
        failed("keep-alive round trip", stepError(rtt.error(), limit, kPingLimit));
        co_return false;
      }
      samples.push_back(*rtt);
    }
    std::sort(samples.begin(), samples.end());
    times_.roundTrip = (samples[kPings / 2 - 1] + samples[kPings / 2]) / 2;
    info(fmt::format("keep-alive round trip {} (min {}, max {}, {} samples)", ms(times_.roundTrip),
                     ms(samples.front()), ms(samples.back()), kPings));
    co_return true;
  }

  // The burst of IGNORE messages and a keep-alive behind it: its reply comes once the whole burst
  // has crossed the path.
  asio::awaitable<bool> upload(ssh::Session& session, StepLimit& limit) {
    limit.arm(kBurstLimit);
    const auto started = Clock::now();
    session.sendIgnore(kBurstBytes);
    auto reply = co_await session.ping();
    const Clock::duration took = Clock::now() - started;
    limit.disarm();
    if (!reply) {
      failed("upload", stepError(reply.error(), limit, kBurstLimit));
      co_return false;
    }
    const double seconds = std::chrono::duration<double>(took).count();
    times_.uploadBytesPerSecond = seconds > 0 ? static_cast<double>(kBurstBytes) / seconds : 0;
    info(fmt::format("upload {:.1f} MiB/s ({:.0f} MiB in {})", mebibytes(times_.uploadBytesPerSecond),
                     mebibytes(static_cast<double>(kBurstBytes)), ms(took)));
    co_return true;
  }

  NodeTarget t_;
  const std::string prefix_;
  PathTimes times_;
};

// Every node of the session once, in the session's order, with its tunnel's keys.
std::vector<NodeTarget> nodeTargets() {
  std::vector<NodeTarget> targets;
  auto& connector = serviceconnector::GetInstance();
  const auto session = connector.GetClientTunnel();
  if (!session) return targets;
  const std::string user = common::replaceAll(session->TunnelId, "-", "");
  std::vector<std::string> seen;
  for (const auto& tunnel : session->GetTunnels()) {
    if (tunnel.GetChannels().empty()) continue;
    auto credentials = nodedial::loadTunnelCredentials(tunnel);
    auto key = ssh::authKeyOf(ssh::UserKey::fromPem(tunnel.GetSshKey()));
    for (const auto& channel : tunnel.GetChannels()) {
      if (std::find(seen.begin(), seen.end(), channel.TargetAddress) != seen.end()) continue;
      seen.push_back(channel.TargetAddress);
      NodeTarget t;
      t.address = channel.TargetAddress;
      const auto split = common::splitHostPort(channel.TargetAddress);
      t.params.TargetHost = split ? split->host : channel.TargetAddress;
      t.params.TargetPort = split ? split->port : "";
      t.params.Channel = channel;
      t.params.Settings = connector.GetProxySettings();
      t.user = user;
      t.key = key;
      if (credentials)
        t.credentials = *credentials;
      else
        t.credentialsError = credentials.error();
      targets.push_back(std::move(t));
    }
  }
  return targets;
}

asio::awaitable<void> measureAll(std::vector<NodeTarget> targets) {
  for (auto& target : targets) {
    if (!target.credentials) {
      // Nothing to dial with: the client certificate or the CA bundle of the tunnel does not load.
      _log->Error("Node " + target.address + ": TLS handshake failed: " + target.credentialsError.text(),
                  ostrellogging::errorField(target.credentialsError.message()));
      continue;
    }
    NodeMeasure measure(std::move(target));
    co_await measure.run();
  }
}

}  // namespace

std::string slowestStageText(const PathTimes& t) {
  struct Stage {
    const char* name;
    PathTimes::Duration took;
  };
  const Stage stages[] = {{"TCP connect", t.tcp}, {"TLS handshake", t.tls}, {"SSH handshake", t.ssh}};
  const Stage* slowest = &stages[0];
  for (const Stage& s : stages)
    if (s.took > slowest->took) slowest = &s;
  const auto setup = t.tcp + t.tls + t.ssh;
  const double share = setup.count() > 0 ? 100.0 * static_cast<double>(slowest->took.count()) /
                                               static_cast<double>(setup.count())
                                         : 0;
  const double trips = t.roundTrip.count() > 0 ? static_cast<double>(slowest->took.count()) /
                                                     static_cast<double>(t.roundTrip.count())
                                               : 0;
  std::string text =
      fmt::format("{} ({:.0f} % of {} setup, {:.1f} round trips)", slowest->name, share, ms(setup), trips);
  // One channel waits for the node's window to come back once per round trip.
  const double seconds = std::chrono::duration<double>(t.roundTrip).count();
  const double windowRate = seconds > 0 ? static_cast<double>(kTypicalChannelWindow) / seconds : 0;
  if (windowRate > 0 && windowRate < t.uploadBytesPerSecond)
    text += fmt::format("; a channel's upload is window/round-trip-bound at {:.1f} MiB/s ({:.0f} MiB window)",
                        mebibytes(windowRate), mebibytes(static_cast<double>(kTypicalChannelWindow)));
  else
    text += "; upload is bound by the path";
  return text;
}

void measureNodes() {
  auto targets = nodeTargets();
  if (targets.empty()) return;
  auto done = asio::co_spawn(netio::makeStrand(netio::ioContext().get_executor()),
                             measureAll(std::move(targets)), asio::use_future);
  done.get();
}

}  // namespace client
