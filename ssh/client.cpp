/*
 * Opens an SSH connection as a client and asks the server to listen on a remote address.
 * dialSession sets the options, connects, checks the host key and logs in, and the session it
 * returns is what requestRemoteListen works on. The host key is checked before any credential is
 * offered. Failures come back as error values, and an empty common::Error means success.
 */
#include "ssh/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <libssh/callbacks.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace reversessh {

namespace {

// libssh reports "No channel request of this type from server" each time the event loop looks for
// new forwarded connections and finds none; its own diagnostics are not part of our log.
void dropLibsshLog(int, const char*, const char*, void*) {}

// The text was allocated by libssh, so it goes back through libssh's own release function.
struct StringFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};

// Hands the callback the server as "host:port", the key type and the base64 key without the type
// in front. A configuration without a callback is refused, so a forgotten setting cannot pass as
// acceptance.
common::Error checkHostKey(ssh_session session, const Endpoint& server, const Config& config) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
    return common::errorf("ssh: no host key from {}", server.String());
  }
  KeyHandle key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) {
    return common::errorf("ssh: unreadable host key from {}", server.String());
  }
  std::unique_ptr<char, StringFree> keyText(b64);
  if (!config.HostKeyCheck) return common::errorf("ssh: host key of {} not verified", server.String());
  // libssh can return null for a type it has no name for, and building a std::string from null is
  // undefined.
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return config.HostKeyCheck(server.String(), type ? type : "", keyText.get());
}

// Starts with the "none" method, which a server may accept outright, then offers the keys in
// configured order. A denied or partial result moves on to the next key; success or a hard error
// ends the loop. Null entries are skipped and leave rc as it was.
common::Error authenticate(ssh_session session, const Config& config) {
  int rc = ssh_userauth_none(session, nullptr);
  for (const auto& method : config.Auth) {
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) break;
    if (method) rc = ssh_userauth_publickey(session, nullptr, method->key());
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  // This result means the exchange itself broke down, so libssh's own text is given. Below, the
  // server answered but accepted nothing.
  if (rc == SSH_AUTH_ERROR) return common::errorf("ssh: authentication failed: {}", ssh_get_error(session));
  return common::errorf("ssh: unable to authenticate as {}: no offered method was accepted", config.User);
}

// AES-GCM needs fast AES rounds and a fast carry-less multiply for its authentication tag, so both
// features must be present.
bool cpuHasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) && (getauxval(AT_HWCAP) & HWCAP_PMULL);
#else
  return false;
#endif
}

// With AES instructions AES-GCM costs about half the CPU of chacha20-poly1305 per byte in libssh,
// which matters because every forwarded byte is encrypted or decrypted here. Without them the
// library's own order (chacha20 first) stays. Both orders keep every cipher of the default set.
const char* preferredCiphers() {
  // Tested once per process. A null result tells dialSession to leave the cipher options unset.
  static const bool aes = cpuHasAesInstructions();
  return aes ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
               "aes256-ctr,aes192-ctr,aes128-ctr"
             : nullptr;
}

}  // namespace

// May be called from several threads: call_once lets one do the set-up while the others wait, so
// no caller goes on with a half-prepared library.
void ensureLibsshInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(dropLibsshLog);
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

// Returns an empty error for any key, which dialSession takes as acceptance. It has to be chosen
// explicitly, because an empty HostKeyCheck is refused.
HostKeyCallback InsecureIgnoreHostKey() {
  return [](const std::string&, const std::string&, const std::string&) { return common::Error(); };
}

common::Result<SessionHandle> dialSession(const Endpoint& server, const Config& config) {
  ensureLibsshInitialised();
  // Port 0 is refused here, unlike in requestRemoteListen, as there is nothing to connect to.
  // After this check the narrowing cast below cannot lose digits.
  if (server.Port <= 0 || server.Port > 65535)
    return common::errorf("ssh: invalid server port in {}", server.String());
  SessionHandle session(ssh_new());
  if (!session) return common::errorf("ssh: cannot create a session");
  ssh_session s = session.get();
  // Never read ~/.ssh/config: the tunnel's settings are exactly what the launcher gave.
  bool processConfig = false;
  const unsigned int port = static_cast<unsigned int>(server.Port);
  const long timeout = static_cast<long>(config.Timeout.count());
  int verbosity = SSH_LOG_NOLOG;
  // Stops at the first option that fails. A timeout of zero or less is not passed on, so the
  // library's default applies, and a cipher preference is set for both directions.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, server.Host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, config.User.c_str()) != SSH_OK ||
      (timeout > 0 && ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK) ||
      (preferredCiphers() && (ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, preferredCiphers()) != SSH_OK ||
                              ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, preferredCiphers()) != SSH_OK))) {
    return common::errorf("ssh: invalid settings for {}: {}", server.String(), ssh_get_error(s));
  }
  if (config.Connect) {
    auto socket = config.Connect();
    if (!socket) return common::errorf("ssh: connect to {}: {}", server.String(), socket.error());
    // From here the descriptor has no owner until libssh accepts it, which is why the failure
    // branch closes it by hand.
    socket_t fd = socket->release();
    if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
      ::close(fd);
      return common::errorf("ssh: invalid settings for {}: {}", server.String(), ssh_get_error(s));
    }
    // Set only after libssh took the descriptor, as the failure branch has already closed it.
    session.get_deleter().suppliedSocket = true;
  }
  // libssh connects to the first address of a name only: the server is always given as the
  // address its listener is bound to.
  if (ssh_connect(s) != SSH_OK)
    return common::errorf("ssh: connect to {}: {}", server.String(), ssh_get_error(s));
  // Small packets (window adjustments, short answers) go out at once instead of waiting for an ACK.
  const int one = 1;
  // Needs the connected socket, so it cannot move above ssh_connect. The result is ignored because
  // a failure costs only latency.
  setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Must stay ahead of authenticate, so that a server whose key is refused is never offered a
  // login.
  if (auto err = checkHostKey(s, server, config)) return err;
  if (auto err = authenticate(s, config)) return err;
  return session;
}

common::Result<std::string> resolveListenAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return common::errorf("lookup {}: {}", host, gai_strerror(rc));
  // chosen points into this list, so the text has to be produced before owned goes out of scope.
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
  // The address sits at a different offset in the IPv4 and IPv6 structures, so the family decides
  // which cast is valid.
  const void* addr =
      chosen->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  if (!inet_ntop(chosen->ai_family, addr, text, sizeof text))
    return common::errorf("lookup {}: bad address", host);
  return std::string(text);
}

common::Error requestRemoteListen(ssh_session session, const Endpoint& remote) {
  // Zero is allowed here: in a forward request it asks the server to pick a free port.
  if (remote.Port < 0 || remote.Port > 65535)
    return common::errorf("ssh: invalid remote port in {}", remote.String());
  auto address = resolveListenAddress(remote.Host);
  if (!address) return address.error();
  int boundPort = 0;
  const int rc =
      ssh_channel_listen_forward(session, address->c_str(), static_cast<int>(remote.Port), &boundPort);
  if (rc == SSH_OK) return {};
  // Tells a server that answered no from a request that failed in some other way, where libssh's
  // error text says more.
  if (ssh_get_error_code(session) == SSH_REQUEST_DENIED) {
    return common::errorf("ssh: tcpip-forward request denied by peer for {}:{}", *address, remote.Port);
  }
  return common::errorf("ssh: tcpip-forward request for {}:{} failed: {}", *address, remote.Port,
                        ssh_get_error(session));
}

}  // namespace reversessh
