#pragma once
#include <functional>

#include "ssh/forwarded_stream.h"

namespace client {

// Serves a connection handed over in process, as if the proxy had accepted it.
using LocalProxy = std::function<void(ssh::ForwardedStream)>;

// Starts the local proxy on 127.0.0.1:_defaultProxyPort and returns its in-process entry at once;
// the proxy serves on the shared event loop for the life of the process. The PAC routing proxy when
// HTTP_PROXY_PAC_URL is set and --disable-pac-proxy is not, else the standard forward proxy.
LocalProxy startInternalProxy();
// The standard forward proxy on 127.0.0.1:listenPort, with --proxylog lines when asked for.
// A listen failure is logged at CRITICAL and ends the process with status 1.
LocalProxy startProxyServer(int listenPort);

}  // namespace client
