#pragma once
// SIGHUP as logrotate's postrotate sends it: the session opens its log file again under its name.

namespace client {

// Installs the handling once, on the event loop. A hang-up that a program sends (kill -HUP, from
// logrotate or a user) reopens the log file, or does nothing without one. A hang-up from the kernel,
// because the session's terminal went away, keeps the effect it had before: a foreground session
// in a terminal still ends with its terminal, a background one (started under nohup) ignores it.
void reopenLogOnHangup();

}  // namespace client
