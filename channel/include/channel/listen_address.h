#pragma once
// The address a channel asks its node to listen on.
#include <string>

#include "common/error.h"

namespace channel {

// The address sent in the "tcpip-forward" request: the first IPv4 address of `host`, or its first
// address when it has none. The lookup blocks: `host` is an address or a name from the hosts file.
common::Result<std::string> listenAddress(const std::string& host);

}  // namespace channel
