#include "ssh/libssh_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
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

common::Result<std::string> resolveListenAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return common::errorf("lookup {}: {}", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (!chosen) return common::errorf("lookup {}: no address", host);
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      chosen->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  if (!inet_ntop(chosen->ai_family, addr, text, sizeof text))
    return common::errorf("lookup {}: bad address", host);
  return std::string(text);
}

}  // namespace ssh
