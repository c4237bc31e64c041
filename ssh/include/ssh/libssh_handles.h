#pragma once
// Owning handles for libssh objects, so that every early return frees what was made.
#include <libssh/libssh.h>
#include <unistd.h>

#include <memory>

namespace ssh {

struct SessionDeleter {
  // Set once the session was handed its socket (SSH_OPTIONS_FD). libssh 0.10 closes such a socket
  // itself after a failure and when an unconnected session is freed, but not after ssh_disconnect:
  // then it is still reported by ssh_get_fd, and ours to close.
  bool suppliedSocket = false;

  void operator()(ssh_session session) const {
    const bool connected = ssh_is_connected(session);
    const socket_t fd = ssh_get_fd(session);
    // Disconnecting first sends a polite goodbye; it is a no-op on a dead socket.
    if (connected) ssh_disconnect(session);
    ssh_free(session);
    if (suppliedSocket && connected && fd != SSH_INVALID_SOCKET) ::close(fd);
  }
};
struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct ChannelDeleter {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};

using SessionHandle = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyDeleter>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// libssh must be initialised once per process before the first session.
void ensureLibsshInitialised();

}  // namespace ssh
