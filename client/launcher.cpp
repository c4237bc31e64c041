// Starting the session's channels: per channel the dialer of its node's mutual-TLS link and the
// channel object that runs the reverse SSH tunnel inside it, on the event loop. Each channel tells
// the session its outcomes.
#include "netio/asio.h"

#include <memory>

#include "channel/channel.h"
#include "channel_plan.h"
#include "client/config.h"
#include "common/strings.h"
#include "monitoring.h"
#include "netUtils/reserved_port.h"
#include "netio/io_pool.h"
#include "nodedial/node_dialer.h"
#include "ostrellogging/ostrellogging.h"
#include "serviceconnector/serviceconnector.h"
#include "session.h"
#include "ssh/user_key.h"

namespace client {
namespace {

using ostrellogging::LogVerboseDebug;

// Where the internal proxy is bound, and where the channels' port numbers are reserved.
constexpr const char* kLoopbackListenHost = "127.0.0.1";

int64_t toPort(const std::string& text) {
  auto port = common::parsePort(text);
  return port ? *port : 0;
}

// The settings of a channel's SSH side: who it logs in as, what the node listens on, and where the
// connections it forwards go.
channel::Settings sshSettings(const nodedial::NodeDialParams& tls, std::shared_ptr<const ssh::UserKey> key,
                              const std::string& tunnelId) {
  const components::Channel& ch = tls.Channel;
  const std::string& reservedPort = tls.ListenPort;
  const std::string localPort =
      !bridgeProxyPort.empty() ? bridgeProxyPort : std::to_string(_defaultProxyPort);
  const std::string localHost = !bridgeProxyIp.empty() ? bridgeProxyIp : "localhost";
  // Our own listeners are dialled at the address they are bound to: on a stock machine "localhost"
  // is ::1 first, where nothing of ours listens and where another program may hold the same port.
  // Only a bridge port without a bridge address goes to "localhost", trying each of its addresses.
  const std::string localDialHost =
      !bridgeProxyIp.empty() ? bridgeProxyIp : (!bridgeProxyPort.empty() ? "localhost" : kLoopbackListenHost);
  const std::string user = common::replaceAll(tunnelId, "-", "");

  channel::Settings settings;
  settings.name = reservedPort;
  settings.user = user;
  // A key that does not parse gives no method: every attempt then fails at authentication. The
  // node's host key is not checked: the TLS link underneath has verified the node against the
  // session's root CA.
  settings.key = std::move(key);
  settings.remoteHost = "localhost";
  settings.remotePort = static_cast<int>(toPort(ch.RemoteTunnelPort));
  settings.localHost = localDialHost;
  settings.localPort = localPort;
  LogVerboseDebug("Going to ssh " + user + "@localhost:" + reservedPort + ", forwarding remote port " +
                      ch.RemoteTunnelPort + " to " + localHost + ":" + localPort,
                  ostrellogging::channelField(reservedPort));
  return settings;
}

// Each attempt dials the node over mutual TLS on the channel's strand.
channel::OpenNode openNode(nodedial::DialFunc dial, std::string node, bool throughProxy,
                           std::weak_ptr<Session> session) {
  return [dial = std::move(dial), node = std::move(node), throughProxy,
          session]() -> boost::asio::awaitable<common::Result<std::unique_ptr<channel::NodeLink>>> {
    auto tls = co_await dial();
    if (!tls) {
      const auto failure = nodedial::logDialFailure(node, tls.error(), throughProxy);
      if (auto s = session.lock()) {
        if (failure == nodedial::DialFailure::Forbidden) s->markForbidden();
        if (failure == nodedial::DialFailure::HandshakeThroughProxy) s->markHandshakeFailedThroughProxy();
      }
      co_return tls.error();
    }
    co_return std::unique_ptr<channel::NodeLink>(
        std::make_unique<channel::StreamLink<nodedial::TlsStream>>(std::move(*tls)));
  };
}

void startFailed(Session& session, std::size_t slot, const nodedial::NodeDialParams& params,
                 const common::Error& e) {
  _log->Error(
      "Can't start tunnel on " + params.ListenPort + " to " + params.TargetHost + ":" + params.TargetPort, e,
      ostrellogging::channelField(params.ListenPort));
  session.channelFailed(slot);
}

}  // namespace

void Session::startChannels() {
  auto& connector = serviceconnector::GetInstance();
  const std::shared_ptr<const components::ClientTunnel> clientTunnel = connector.GetClientTunnel();
  if (!clientTunnel) return;
  // Pointers into the session, which the connector holds for the life of the process: a copy of a
  // tunnel per channel would hold every channel once per channel.
  const std::vector<PlannedChannel> pending = planChannels(*clientTunnel, decodeTunnelKeys);
  // Every slot exists before the first channel can report.
  channels_.reserve(pending.size());
  reservedPorts_.reserve(pending.size());
  for (const auto& p : pending)
    channels_.push_back({p.channel->TargetAddress, "", monitorChannel(p.channel->TargetAddress), false});
  {
    std::lock_guard lock(mutex_);
    running_.reserve(pending.size());
    expected_ = launchPending_ = static_cast<int>(pending.size());
  }

  auto self = shared_from_this();
  auto gate = ssh::ConnectionGate::create(ssh::ConnectionGate::limitForDescriptors(pending.size()));
  for (std::size_t slot = 0; slot < pending.size(); ++slot) {
    const components::Channel& channel = *pending[slot].channel;
    const TunnelKeys& keys = *pending[slot].keys;
    nodedial::NodeDialParams params;
    const auto pieces = common::split(channel.TargetAddress, ":");
    // The channel's port number names it in log lines; it is held, never listened on.
    auto reserved = netUtils::reservePort();
    if (!reserved) {
      params.Channel = channel;
      startFailed(*this, slot, params, reserved.error());
      continue;
    }
    params.ListenPort = std::to_string(reserved->port());
    channels_[slot].name = params.ListenPort;
    reservedPorts_.push_back(std::move(*reserved));
    params.TargetHost = pieces[0];
    params.Channel = channel;
    params.Channel.ListenPort = params.ListenPort;
    params.Settings = connector.GetProxySettings();
    if (pieces.size() < 2) {
      // Without a port there is nothing to dial: the channel counts as failed, not as a crash.
      startFailed(*this, slot, params, common::Error("missing port in address " + channel.TargetAddress));
      continue;
    }
    params.TargetPort = pieces[1];
    const auto channelField = ostrellogging::channelField(params.ListenPort);
    LogVerboseDebug("Starting up channel on " + params.ListenPort + " -> " + channel.RemoteTunnelPort + " [" +
                        params.TargetHost + ":" + params.TargetPort + "]",
                    channelField);
    if (!keys.tls) {
      startFailed(*this, slot, params, keys.tls.error());
      continue;
    }
    auto dial = nodedial::nodeDialer(params, keys.tls.value());
    if (!dial) {
      startFailed(*this, slot, params, dial.error());
      continue;
    }
    LogVerboseDebug("Tunnel started on " + params.Channel.ListenPort + ", Starting ssh session...",
                    channelField);
    channelStarting();

    channel::Settings settings = sshSettings(params, keys.ssh, clientTunnel->TunnelId);
    settings.openNode =
        openNode(std::move(*dial), channel.TargetAddress, params.clientConnectProxy.has_value(), self);
    settings.counters = countersOf(slot);
    settings.connectionGate = gate;
    // The local proxy serves forwarded connections in process, with no socket between them; a
    // bridge proxy is dialled.
    if (bridgeProxyIp.empty() && bridgeProxyPort.empty()) {
      settings.serveLocal = [session = std::weak_ptr<Session>(self)](ssh::ForwardedStream client) {
        if (auto s = session.lock())
          s->serveLocally(std::move(client));
        else
          client.close();
      };
    }
    // The doctor's channels stop for good at their first failure.
    settings.maxRetries = options_.retryChannels ? settings.maxRetries : 0;
    const std::string name = params.ListenPort;
    const std::string address = channel.TargetAddress;
    channel::Events events;
    events.up = [self, slot, name] {
      LogVerboseDebug("SSH Session established on " + name, ostrellogging::channelField(name));
      self->channelUp(slot);
    };
    // A retry's "down" goes to the service once the full report has gone out.
    events.down = [self, address] { self->reportState(address, false); };
    events.gaveUp = [self, slot, name](const common::Error& e) {
      self->channelLost(slot);
      LogVerboseDebug("error from client listen: " + e.text(), ostrellogging::channelField(name),
                      ostrellogging::errorField(e.message()));
    };
    adopt(channel::Channel::start(netio::ioContext().get_executor(), std::move(settings), std::move(events)));
  }
}

}  // namespace client
