#pragma once
// Turns a PAC script's answer into a decision: DIRECT anywhere means direct; otherwise the first
// entry whose proxy answers a TCP connect.
#include <functional>
#include <memory>
#include <string>

#include "proxydetect/proxy_settings.h"

namespace proxydetect {

using ReachabilityCheck = std::function<bool(const std::string& host, const std::string& port)>;

// nullptr = connect directly (DIRECT named, or no usable reachable entry).
std::shared_ptr<const ProxySettings> decideFromPacAnswer(const std::string& answer,
                                                         const ReachabilityCheck& reachable);

}  // namespace proxydetect
