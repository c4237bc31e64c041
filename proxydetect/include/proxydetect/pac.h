#pragma once
// PAC retrieval and evaluation: per-target decisions, cached for the life of the process.
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "proxydetect/proxy_settings.h"

namespace proxydetect {

// The value of HTTP_PROXY_PAC_URL (empty when unset).
std::string GetPACFileURL();

// The decision for `targetUrl`: an upstream proxy, or nullptr for a direct connection. Cached per
// exact target text, decisions of "direct" included (the most recently used few thousand). A PAC
// failure ends the process (status 1): for start-up, where nothing can go on without it.
std::shared_ptr<const ProxySettings> GetProxyFromPac(const std::string& pacFile,
                                                     const std::string& targetUrl);

// The decision cached for `targetUrl`, if any; never evaluates and never waits for an evaluation.
std::optional<std::shared_ptr<const ProxySettings>> cachedProxyFromPac(const std::string& targetUrl);

// GetProxyFromPac for the PAC routing proxy while the session runs: a PAC failure (download, load or
// call) is returned, with the text that would end the process at start-up, and is not cached.
common::Result<std::shared_ptr<const ProxySettings>> tryProxyFromPac(const std::string& pacFile,
                                                                     const std::string& targetUrl);

// True when a TCP connection to host:port opens within 5 seconds (IPv6 literals bracketed).
bool checkSocket(const std::string& host, const std::string& port);

// One evaluation of the PAC script for `targetUrl`, without the decision cache; fetches the PAC
// text first when none is held. A PAC failure ends the process (status 1).
std::shared_ptr<const ProxySettings> parsePacFile(const std::string& pacFile, const std::string& targetUrl);

// The PAC text at `url` (HTTP GET, redirects followed, body taken whatever the status). A failed
// request or read ends the process (status 1).
std::string downloadPACFile(const std::string& url);

// The PAC text held by the process, fetched from `pacFile` while it is still empty (an empty body
// is fetched again next time). Threads that find it empty together share one fetch.
std::string currentPacContent(const std::string& pacFile);

// Forgets the PAC text and every cached decision, so that tests start from a fresh process state.
void resetPacStateForTesting();

}  // namespace proxydetect
