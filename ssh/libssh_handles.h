#pragma once
// Owning handles for libssh objects, so that every early return frees what was made.
#include <libssh/libssh.h>

#include <memory>

namespace reversessh {

struct SessionDeleter {
  void operator()(ssh_session session) const {
    // Disconnecting first sends a polite goodbye; it is a no-op on a dead socket.
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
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

}  // namespace reversessh
