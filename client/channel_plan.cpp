#include "channel_plan.h"

namespace client {

std::vector<PlannedChannel> planChannels(const components::ClientTunnel& session,
                                         const DecodeTunnelKeys& decode) {
  std::vector<PlannedChannel> plan;
  for (const auto& tunnel : session.GetTunnels()) {
    if (tunnel.GetChannels().empty()) continue;
    std::shared_ptr<const TunnelKeys> keys = decode(tunnel);
    for (const auto& channel : tunnel.GetChannels()) plan.push_back({&channel, keys});
  }
  return plan;
}

std::shared_ptr<const TunnelKeys> decodeTunnelKeys(const components::Tunnel& tunnel) {
  return std::make_shared<const TunnelKeys>(
      TunnelKeys{nodedial::loadTunnelCredentials(tunnel), ssh::UserKey::fromPem(tunnel.GetSshKey())});
}

}  // namespace client
