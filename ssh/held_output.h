#pragma once
// Holding libssh's output back until the end of a round of work, so that the packets of many
// channels leave in one send into the pair instead of one send (and one poll) each.
//
// libssh 0.10 sends a packet at once only while its socket is known to be writable, and forgets
// that after every send: the next packet waits for a poll() that reports the socket writable, and
// each ssh_channel_write makes that poll itself (its flush). So every packet cost a poll and a send.
// While a HeldOutput lives on the calling thread, libssh's polls that would not wait (timeout 0)
// report nothing ready, with no system call: packets queue in libssh's output buffer, in order.
// The round ends with flushHeldOutput(), which sends them all at once.
//
// The link wraps the poll of libssh's packet loop (-Wl,--wrap=ssh_poll_ctx_dopoll, set by this
// library's CMakeLists.txt); calls outside a HeldOutput go to libssh's own function unchanged.
#include <libssh/libssh.h>

namespace ssh {

class HeldOutput {
 public:
  HeldOutput();
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
};

// Sends what libssh holds, as far as its socket takes it now. SSH_OK when nothing is left,
// SSH_AGAIN when the socket is full (the rest waits for it to turn writable), SSH_ERROR.
int flushHeldOutput(ssh_session session);

}  // namespace ssh
