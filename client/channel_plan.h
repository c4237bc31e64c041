#pragma once
// The session's channels in launch order, each with the key material of its tunnel. A tunnel's key
// material is decoded once and shared by all its channels: a key store can cost a second of CPU to
// decode, and a tunnel may have thousands of channels.
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "components/records.h"
#include "nodedial/node_dialer.h"
#include "ssh/user_key.h"

namespace client {

struct TunnelKeys {
  // The client certificate and the CA bundle, or why they do not load (each channel reports it).
  common::Result<std::shared_ptr<const nodedial::TunnelCredentials>> tls;
  std::shared_ptr<const ssh::UserKey> ssh;  // null when the SSH key does not parse
};

struct PlannedChannel {
  const components::Channel* channel;  // points into the session, which outlives the launch
  std::shared_ptr<const TunnelKeys> keys;
};

using DecodeTunnelKeys = std::function<std::shared_ptr<const TunnelKeys>(const components::Tunnel&)>;

// Every channel of every tunnel, in order. `decode` runs once per tunnel that has channels.
std::vector<PlannedChannel> planChannels(const components::ClientTunnel& session,
                                         const DecodeTunnelKeys& decode);

// The decoding the launcher uses: the key store and CA bundle for the node dials, the SSH key.
std::shared_ptr<const TunnelKeys> decodeTunnelKeys(const components::Tunnel& tunnel);

}  // namespace client
