// Starting the session's channels: per channel a TLS tunnel to its node and, once that listens, the
// reverse SSH tunnel inside it. Each channel runs on a thread of its own and tells the session its
// outcomes.
#include <memory>
#include <thread>

#include "client/config.h"
#include "client/monitoring.h"
#include "client/session.h"
#include "common/strings.h"
#include "netUtils/reserved_port.h"
#include "ostrellogging/ostrellogging.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/reversessh.h"
#include "tlstunnel/tunnel.h"

namespace client {
namespace {

using ostrellogging::LogVerboseDebug;

// Where the internal proxy is bound, and where the channels' port numbers are reserved.
constexpr const char* kLoopbackListenHost = "127.0.0.1";

int64_t toPort(const std::string& text) {
  auto port = common::parsePort(text);
  return port ? *port : 0;
}

common::Error sshOutcome(Session& session, std::size_t slot, reversessh::SSHtunnel& tunnel,
                         const common::Error& e) {
  if (e) {
    session.channelLost(slot);
  } else {
    LogVerboseDebug("SSH Session established on " + tunnel.Channel->ListenPort);
    session.channelUp(slot);
  }
  return e;
}

common::Error startSshTunnel(const std::shared_ptr<Session>& session, std::size_t slot,
                             const tlstunnel::GTunnel& tls) {
  const components::Channel& channel = tls.Channel;
  const std::string localPort =
      !bridgeProxyPort.empty() ? bridgeProxyPort : std::to_string(_defaultProxyPort);
  const std::string localHost = !bridgeProxyIp.empty() ? bridgeProxyIp : "localhost";
  // Our own listeners are dialled at the address they are bound to: on a stock machine "localhost"
  // is ::1 first, where nothing of ours listens and where another program may hold the same port.
  // Only a bridge port without a bridge address goes to "localhost", trying each of its addresses.
  const std::string localDialHost =
      !bridgeProxyIp.empty() ? bridgeProxyIp : (!bridgeProxyPort.empty() ? "localhost" : kLoopbackListenHost);
  auto clientTunnel = serviceconnector::GetInstance().GetClientTunnel();
  const std::string user = common::replaceAll(clientTunnel ? clientTunnel->TunnelId : "", "-", "");

  reversessh::SSHtunnel tunnel;
  tunnel.Local =
      std::make_shared<reversessh::Endpoint>(reversessh::Endpoint{localDialHost, toPort(localPort)});
  tunnel.Server = std::make_shared<reversessh::Endpoint>(
      reversessh::Endpoint{kLoopbackListenHost, toPort(channel.ListenPort)});
  tunnel.Remote = std::make_shared<reversessh::Endpoint>(
      reversessh::Endpoint{"localhost", toPort(channel.RemoteTunnelPort)});
  tunnel.Channel = std::make_shared<components::Channel>(channel);
  tunnel.Counters = session->countersOf(slot);
  tunnel.Config.User = user;
  // Each attempt opens its connection through the channel's TLS tunnel, in process.
  tunnel.Config.Connect = tls.Connect;
  // A key that does not parse gives no method: every attempt then fails at authentication.
  if (auto method = reversessh::PublicKeyFile(tls.Tunnel.GetSshKey()))
    tunnel.Config.Auth.push_back(std::move(method));
  // The TLS tunnel underneath has already verified the node against the session's root CA.
  tunnel.Config.HostKeyCheck = reversessh::InsecureIgnoreHostKey();
  tunnel.Config.Timeout = std::chrono::seconds(30);
  LogVerboseDebug("Going to ssh " + user + "@localhost:" + channel.ListenPort + ", forwarding remote port " +
                  channel.RemoteTunnelPort + " to " + localHost + ":" + localPort);
  return tunnel.Start([session, slot](reversessh::SSHtunnel& t,
                                      const common::Error& e) { return sshOutcome(*session, slot, t, e); },
                      *_log);
}

common::Error tlsOutcome(const std::shared_ptr<Session>& session, std::size_t slot,
                         tlstunnel::GTunnel& params, const common::Error& e) {
  if (e) {
    _log->Error(
        "Can't start tunnel on " + params.ListenPort + " to " + params.TargetHost + ":" + params.TargetPort,
        e);
    session->channelFailed(slot);
    return e;
  }
  LogVerboseDebug("Tunnel started on " + params.Channel.ListenPort + ", Starting ssh session...");
  session->channelStarting();
  return startSshTunnel(session, slot, params);
}

}  // namespace

void Session::startChannels() {
  auto& connector = serviceconnector::GetInstance();
  auto clientTunnel = connector.GetClientTunnel();
  if (!clientTunnel) return;
  // SSH retries report "down" to the service, once the full report has gone out.
  reversessh::statusReporter = [self = shared_from_this()](const std::string& address, bool connected) {
    self->reportState(address, connected);
  };
  if (!options_.retryChannels) reversessh::MaxRetryCount = 0;

  struct Pending {
    components::Tunnel tunnel;
    components::Channel channel;
  };
  std::vector<Pending> pending;
  for (const auto& tunnel : clientTunnel->GetTunnels())
    for (const auto& channel : tunnel.GetChannels()) pending.push_back({tunnel, channel});
  // Every slot exists before the first channel can report.
  for (const auto& p : pending)
    channels_.push_back({p.channel.TargetAddress, monitorChannel(p.channel.TargetAddress), false});
  {
    std::lock_guard lock(mutex_);
    expected_ = launchPending_ = static_cast<int>(pending.size());
  }

  auto self = shared_from_this();
  for (std::size_t slot = 0; slot < pending.size(); ++slot) {
    const auto& [tunnel, channel] = pending[slot];
    auto params = std::make_shared<tlstunnel::GTunnel>();
    const auto pieces = common::split(channel.TargetAddress, ":");
    // The channel's port number names it in log lines; it is held, never listened on.
    auto reserved = netUtils::reservePort();
    if (!reserved) {
      params->Channel = channel;
      tlsOutcome(self, slot, *params, reserved.error());
      continue;
    }
    params->ListenPort = std::to_string(reserved->port());
    params->TargetHost = pieces[0];
    params->Tunnel = tunnel;
    params->Channel = channel;
    params->Channel.ListenPort = params->ListenPort;
    params->Settings = connector.GetProxySettings();
    if (pieces.size() < 2) {
      // Without a port there is nothing to dial: the channel counts as failed, not as a crash.
      tlsOutcome(self, slot, *params, common::Error("missing port in address " + channel.TargetAddress));
      continue;
    }
    params->TargetPort = pieces[1];
    LogVerboseDebug("Starting up channel on " + params->ListenPort + " -> " + channel.RemoteTunnelPort +
                    " [" + params->TargetHost + ":" + params->TargetPort + "]");
    params->Callback = [self, slot](tlstunnel::GTunnel& p, const common::Error& e) {
      return tlsOutcome(self, slot, p, e);
    };
    // The channel's thread lives as long as its tunnel; nothing joins it.
    std::thread([params, held = std::move(*reserved)] { (void)tlstunnel::RunTunnel(*params); }).detach();
  }
}

}  // namespace client
