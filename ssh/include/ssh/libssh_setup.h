#pragma once
// What every SSH session of the program shares: libssh's one-time set-up, the cipher order, and the
// address a remote listen is asked for.
#include <string>

#include "common/error.h"
#include "ssh/libssh_handles.h"

namespace ssh {

// With AES instructions, the AES-GCM ciphers first (about half the CPU of chacha20-poly1305 per byte
// in libssh); without them null, for the library's own order. Both keep every cipher of the default set.
const char* preferredCiphers();

// libssh 0.10 takes data beyond a channel's window without complaint: it only logs a warning from
// its data handler. While a WindowOverrunWatch lives on the calling thread, that warning sets
// `seen`. libssh's log settings are per thread: watchLibsshLog() points this thread's at ours.
class WindowOverrunWatch {
 public:
  explicit WindowOverrunWatch(bool& seen);
  ~WindowOverrunWatch();
  WindowOverrunWatch(const WindowOverrunWatch&) = delete;
  WindowOverrunWatch& operator=(const WindowOverrunWatch&) = delete;

 private:
  bool* outer_;
};
// libssh's log level for sessions: just what reports a window overrun.
int libsshLogLevel();
void watchLibsshLog();

}  // namespace ssh
