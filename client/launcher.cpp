#include "client/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "client/config.h"
#include "client/internal_proxy.h"
#include "client/monitoring.h"
#include "client/session_startup.h"
#include "common/strings.h"
#include "netUtils/port.h"
#include "ostrellogging/ostrellogging.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/reversessh.h"
#include "tlstunnel/tunnel.h"

namespace client {
namespace {

using ostrellogging::LogVerboseDebug;

// Where the channels' TLS listeners and the internal proxy are bound.
constexpr const char* kLoopbackListenHost = "127.0.0.1";

// Per channel: whether its place in the launch wait has been given back. Guarded by _launcherLock.
std::map<const void*, bool> releasedMarks;
// Per channel: its monitoring counters. Guarded by _launcherLock.
std::map<const void*, std::shared_ptr<monitor::ChannelCounters>> channelCounters;

std::shared_ptr<monitor::ChannelCounters> countersOf(const void* channelKey) {
  std::lock_guard lock(_launcherLock);
  auto it = channelCounters.find(channelKey);
  return it == channelCounters.end() ? nullptr : it->second;
}

void createFlagFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Gives the channel's place in the launch wait back, once, and only during the launch.
void releaseLaunchPlace(const void* channelKey) {
  std::lock_guard lock(_launcherLock);
  if (_tunnelsWaitGroup.enabled && !releasedMarks[channelKey]) {
    releasedMarks[channelKey] = true;
    _tunnelsWaitGroup.Done();
  }
}

int64_t toPort(const std::string& text) {
  auto port = common::parsePort(text);
  return port ? *port : 0;
}

common::Error sshCallback(const void* channelKey, reversessh::SSHtunnel& tunnel, const common::Error& e) {
  const std::string address = tunnel.Channel->TargetAddress;
  if (e) {
    std::unique_lock lock(_launcherLock);
    if (_activeTunnelCount > 0) --_activeTunnelCount;
    const int active = _activeTunnelCount, expected = _expectedTunnelCount;
    const bool launchOver = !_tunnelsWaitGroup.enabled;
    lock.unlock();
    ostrellogging::LogVerboseWarning("Active tunnel count is now " + std::to_string(active) + " / " +
                                     std::to_string(expected));
    if (active == 0 && launchOver) _log->Fatal("No more nodes left, terminating...");
  } else {
    LogVerboseDebug("SSH Session established on " + tunnel.Channel->ListenPort);
  }
  const bool connected = !e;
  auto sTunnel = components::NewSTunnel(address);
  sTunnel->SetConnected(connected);
  if (ostrellogging::verbose()) {
    if (connected)
      _log->Noticef("Registering {} in session with connected={}", address, connected);
    else
      _log->Errorf("Registering {} in session with connected={}", address, connected);
  }
  {
    std::lock_guard lock(_launcherLock);
    _sessionStatus.AddSTunnel(*sTunnel);
  }
  serviceconnector::GetInstance().STunnelStatus(address, connected);
  releaseLaunchPlace(channelKey);
  return e;
}

common::Error startSshTunnel(const void* channelKey, const components::Channel& channel,
                             const std::string& sshKey) {
  const std::string localPort =
      !bridgeProxyPort.empty() ? bridgeProxyPort : std::to_string(_defaultProxyPort);
  const std::string localHost = !bridgeProxyIp.empty() ? bridgeProxyIp : "localhost";
  // Our own listeners are dialled at the address they are bound to: on a stock machine "localhost"
  // is ::1 first, where nothing of ours listens and where another program may hold the same port.
  // Only a bridge port without a bridge address goes to "localhost", trying each of its addresses.
  const std::string localDialHost =
      !bridgeProxyIp.empty() ? bridgeProxyIp : (!bridgeProxyPort.empty() ? "localhost" : kLoopbackListenHost);
  auto session = serviceconnector::GetInstance().GetClientTunnel();
  const std::string user = common::replaceAll(session ? session->TunnelId : "", "-", "");

  reversessh::SSHtunnel tunnel;
  tunnel.Local =
      std::make_shared<reversessh::Endpoint>(reversessh::Endpoint{localDialHost, toPort(localPort)});
  tunnel.Server = std::make_shared<reversessh::Endpoint>(
      reversessh::Endpoint{kLoopbackListenHost, toPort(channel.ListenPort)});
  tunnel.Remote = std::make_shared<reversessh::Endpoint>(
      reversessh::Endpoint{"localhost", toPort(channel.RemoteTunnelPort)});
  tunnel.Channel = std::make_shared<components::Channel>(channel);
  tunnel.Counters = countersOf(channelKey);
  tunnel.Config.User = user;
  // A key that does not parse gives no method: every attempt then fails at authentication.
  if (auto method = reversessh::PublicKeyFile(sshKey)) tunnel.Config.Auth.push_back(std::move(method));
  // The TLS tunnel underneath has already verified the node against the session's root CA.
  tunnel.Config.HostKeyCheck = reversessh::InsecureIgnoreHostKey();
  tunnel.Config.Timeout = std::chrono::seconds(30);
  LogVerboseDebug("Going to ssh " + user + "@localhost:" + channel.ListenPort + ", forwarding remote port " +
                  channel.RemoteTunnelPort + " to " + localHost + ":" + localPort);
  return tunnel.Start([channelKey](reversessh::SSHtunnel& t,
                                   const common::Error& e) { return sshCallback(channelKey, t, e); },
                      *_log);
}

common::Error tlsUpHandler(const void* channelKey, tlstunnel::GTunnel& params, const common::Error& e) {
  if (e) {
    _log->Error(
        "Can't start tunnel on " + params.ListenPort + " to " + params.TargetHost + ":" + params.TargetPort,
        e);
    // Nothing starts this channel again.
    if (auto counters = countersOf(channelKey)) counters->setState(monitor::ChannelState::GaveUp);
    releaseLaunchPlace(channelKey);
    return e;
  }
  LogVerboseDebug("Tunnel started on " + params.Channel.ListenPort + ", Starting ssh session...");
  {
    std::lock_guard lock(_launcherLock);
    ++_activeTunnelCount;
  }
  return startSshTunnel(channelKey, params.Channel, params.Tunnel.GetSshKey());
}

}  // namespace

void launchTunnels() {
  auto& connector = serviceconnector::GetInstance();
  // SSH retries report "down" through the connector, once the full report has gone out.
  reversessh::statusReporter = [](const std::string& address, bool connected) {
    serviceconnector::GetInstance().STunnelStatus(address, connected);
  };
  auto session = connector.GetClientTunnel();
  {
    std::lock_guard lock(_launcherLock);
    _sessionStatus = components::NewSessionStatus(session ? session->TunnelId : "");
    _expectedTunnelCount = 0;
  }
  if (session) {
    for (const auto& tunnel : session->GetTunnels()) {
      for (const auto& channel : tunnel.GetChannels()) {
        auto params = std::make_shared<tlstunnel::GTunnel>();
        const void* channelKey = params.get();
        {
          std::lock_guard lock(_launcherLock);
          ++_expectedTunnelCount;
          releasedMarks[channelKey] = false;
          channelCounters[channelKey] = monitorChannel(channel.TargetAddress);
        }
        _tunnelsWaitGroup.Add(1);
        const auto pieces = common::split(channel.TargetAddress, ":");
        const int localPort = netUtils::GetFreePort();
        params->ListenPort = std::to_string(localPort);
        params->TargetHost = pieces[0];
        params->Tunnel = tunnel;
        params->Channel = channel;
        params->Channel.ListenPort = params->ListenPort;
        params->Settings = connector.GetProxySettings();
        if (pieces.size() < 2) {
          // Without a port there is nothing to dial: the channel counts as failed, not as a crash.
          tlsUpHandler(channelKey, *params,
                       common::Error("missing port in address " + channel.TargetAddress));
          continue;
        }
        params->TargetPort = pieces[1];
        LogVerboseDebug("Starting up channel on " + params->ListenPort + " -> " + channel.RemoteTunnelPort +
                        " [" + params->TargetHost + ":" + params->TargetPort + "]");
        params->Callback = [channelKey](tlstunnel::GTunnel& p, const common::Error& e) {
          return tlsUpHandler(channelKey, p, e);
        };
        // The channel's thread lives as long as its tunnel; nothing joins it.
        std::thread([params] { (void)tlstunnel::RunTunnel(*params); }).detach();
      }
    }
  }

  if (!bridgeProxyIp.empty()) {
    LogVerboseDebug("Bridging proxy used, not starting internal proxy");
  } else {
    LogVerboseDebug("Bridging proxy ip not set, launching internal proxy on port " +
                    std::to_string(_defaultProxyPort));
    startInternalProxy();
  }

  _tunnelsWaitGroup.Wait();
  int active, expected;
  components::SessionStatus report;
  {
    std::lock_guard lock(_launcherLock);
    _tunnelsWaitGroup.enabled = false;
    active = _activeTunnelCount;
    expected = _expectedTunnelCount;
    report = _sessionStatus.Clone();
  }
  if (active == 0) {
    _log->Error("No tunnls are active, exiting...");
    createFlagFile(_errorFile);
    ostrellogging::Logger::exitProcess(255);
  }
  LogVerboseDebug("Providing session status");
  connector.SessionStatus(report);
  // Before the flag: the ready file is there by the time the user's process prints the tunnel ID.
  monitoringLaunchSucceeded();
  createFlagFile(_successFile);
  const std::string summary =
      "Done launching tunnels! Total up: " + std::to_string(active) + " / " + std::to_string(expected);
  if (active == expected)
    ostrellogging::LogVerboseNotice(summary);
  else
    ostrellogging::LogVerboseError(summary);
}

}  // namespace client
