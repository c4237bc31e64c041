#pragma once
// PAC retrieval and evaluation: per-target decisions, cached for the life of the process.
#include <memory>
#include <string>

#include "proxydetect/proxy_settings.h"

namespace proxydetect {

// The value of HTTP_PROXY_PAC_URL (empty when unset).
std::string GetPACFileURL();

// The decision for `targetUrl`: an upstream proxy, or nullptr for a direct connection. Cached per
// exact target text, decisions of "direct" included. A PAC failure ends the process (status 1).
std::shared_ptr<const ProxySettings> GetProxyFromPac(const std::string& pacFile, const std::string& targetUrl);

// True when a TCP connection to host:port opens within 5 seconds (IPv6 literals bracketed).
bool checkSocket(const std::string& host, const std::string& port);

}  // namespace proxydetect
