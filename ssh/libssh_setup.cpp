#include "ssh/libssh_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <libssh/callbacks.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "cpu_features.h"

namespace ssh {

namespace {

// Where a window overrun seen on this thread is noted (WindowOverrunWatch), or null.
thread_local bool* overrunSeen = nullptr;

// libssh's own diagnostics are not part of our log; only the warning of its data handler about a
// packet larger than the channel's window is taken note of.
void watchLibsshWarnings(int priority, const char* function, const char*, void*) {
  if (overrunSeen && priority == SSH_LOG_WARNING && function &&
      std::string_view(function) == "channel_rcv_data")
    *overrunSeen = true;
}

}  // namespace

// Every forwarded byte is encrypted or decrypted here, so the cipher's cost is the data path's.
const char* preferredCiphers() {
  static const bool aes = cpuHasAesInstructions();
  return aes ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
               "aes256-ctr,aes192-ctr,aes128-ctr"
             : nullptr;
}

void ensureLibsshInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  watchLibsshLog();
}

int libsshLogLevel() {
  return SSH_LOG_WARNING;
}

void watchLibsshLog() {
  thread_local bool watching = false;
  if (watching) return;
  watching = true;
  ssh_set_log_callback(watchLibsshWarnings);
  ssh_set_log_level(libsshLogLevel());
}

WindowOverrunWatch::WindowOverrunWatch(bool& seen) : outer_(overrunSeen) {
  watchLibsshLog();
  overrunSeen = &seen;
}

WindowOverrunWatch::~WindowOverrunWatch() {
  overrunSeen = outer_;
}

}  // namespace ssh
