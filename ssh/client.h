#pragma once
// The SSH client steps of one attempt: connect and authenticate, then ask for the remote listen.
#include "common/error.h"
#include "ssh/endpoint.h"
#include "ssh/libssh_handles.h"
#include "ssh/reversessh.h"

namespace reversessh {

// TCP connect, handshake, host-key check and user authentication, all in blocking mode. The server
// is named by the address its listener is bound to: libssh tries only the first address of a name.
common::Result<SessionHandle> dialSession(const Endpoint& server, const Config& config);

// The address sent in the "tcpip-forward" request: the first IPv4 address of `host`, or its first
// address when it has none.
common::Result<std::string> resolveListenAddress(const std::string& host);

// Asks the server to listen on `remote` ("tcpip-forward"); a refusal is an error.
common::Error requestRemoteListen(ssh_session session, const Endpoint& remote);

}  // namespace reversessh
