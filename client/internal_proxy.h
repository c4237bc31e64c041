#pragma once

namespace client {

// Starts the local proxy on 127.0.0.1:_defaultProxyPort and returns at once; the proxy serves on
// the shared event loop for the life of the process. The PAC routing proxy when
// HTTP_PROXY_PAC_URL is set and --disable-pac-proxy is not, else the standard forward proxy.
void startInternalProxy();
// The standard forward proxy on 127.0.0.1:listenPort, with --proxylog lines when asked for.
// A listen failure is logged at CRITICAL and ends the process with status 1.
void startProxyServer(int listenPort);

}  // namespace client
