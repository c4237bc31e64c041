#pragma once
#include <memory>
#include <string>

#include "proxydetect/proxy_settings.h"

namespace client {

// Settles the outgoing proxy from detection and the command-line values; nullptr means direct.
// May end the process when the proxy demands authentication.
std::shared_ptr<proxydetect::ProxySettings> applyProxySettings(
    bool withProxyDetect, const std::string& providedProxyIp, const std::string& providedProxyPort,
    const std::string& providedProxyUsername, const std::string& providedProxyPassword,
    proxydetect::ProxyAuth auth = proxydetect::ProxyAuth::Basic);

}  // namespace client
