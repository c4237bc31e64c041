#pragma once
#include "netio/inproc_stream.h"

namespace client {

// Starts the local proxy on 127.0.0.1:_defaultProxyPort and returns at once; the proxy serves on
// the shared event loop for the life of the process. The PAC routing proxy when
// HTTP_PROXY_PAC_URL is set and --disable-pac-proxy is not, else the standard forward proxy.
void startInternalProxy();
// The standard forward proxy on 127.0.0.1:listenPort, with --proxylog lines when asked for.
// A listen failure is logged at CRITICAL and ends the process with status 1.
void startProxyServer(int listenPort);

// Serves a connection forwarded by a channel with the internal proxy, in process. Before the proxy
// has started the connection is closed, as a dial to its port would have been refused.
void serveWithInternalProxy(netio::InprocStream client);

}  // namespace client
