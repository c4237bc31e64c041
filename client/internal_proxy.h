#pragma once

namespace client {

// Starts the local proxy on its own thread and returns at once: the PAC routing proxy when
// HTTP_PROXY_PAC_URL is set and not disabled, else the standard forward proxy.
void startInternalProxy();
// Runs the standard forward proxy on 127.0.0.1:listenPort for the life of the process.
void startProxyServer(int listenPort);

}  // namespace client
