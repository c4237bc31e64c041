#include "held_output.h"

#include <cassert>

// libssh's poll of its packet loop (static archive only): SSH_OK when something was ready,
// SSH_AGAIN on a timeout, SSH_ERROR.
struct ssh_poll_ctx_struct;
extern "C" int __real_ssh_poll_ctx_dopoll(ssh_poll_ctx_struct* ctx, int timeout);
extern "C" int __wrap_ssh_poll_ctx_dopoll(ssh_poll_ctx_struct* ctx, int timeout);

namespace {
// How many HeldOutput scopes are open on this thread.
thread_local int held = 0;
}  // namespace

extern "C" int __wrap_ssh_poll_ctx_dopoll(ssh_poll_ctx_struct* ctx, int timeout) {
  // A poll that would not wait finds nothing: what libssh wanted to send stays queued.
  if (held > 0 && timeout == 0) return SSH_AGAIN;
  return __real_ssh_poll_ctx_dopoll(ctx, timeout);
}

namespace ssh {

HeldOutput::HeldOutput() {
  ++held;
}

HeldOutput::~HeldOutput() {
  --held;
}

int flushHeldOutput(ssh_session session) {
  assert(held == 0);
  // Polls the socket only when something waits: a writable socket takes it all in one send.
  return ssh_blocking_flush(session, 0);
}

}  // namespace ssh
