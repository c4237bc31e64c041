#pragma once
// What the interop and fault tests ask of a server once the transport is up: the user
// authentication service and one "none" request. SERVICE_ACCEPT proves that the server read our
// encrypted request, USERAUTH_FAILURE (or SUCCESS, where no authentication is asked for) that we
// read its answers: both directions' keys work.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "kex_init.h"
#include "ssh/fields.h"
#include "transport_driver.h"

namespace ssh::testing {

constexpr uint8_t kUserauthRequest = 50, kUserauthFailure = 51, kUserauthSuccess = 52, kUserauthBanner = 53;

inline common::Error requestUserauthService(TransportDriver& driver) {
  Bytes request;
  FieldWriter w(request);
  w.byte(5);
  w.string(std::string_view("ssh-userauth"));
  driver.transport().send({request});
  auto accept = driver.next();
  if (!accept) return accept.error();
  if ((*accept)[0] != 6) return common::errorf("message {} instead of SERVICE_ACCEPT", (*accept)[0]);
  return {};
}

inline common::Error authenticateWithNone(TransportDriver& driver) {
  Bytes request;
  FieldWriter w(request);
  w.byte(kUserauthRequest);
  w.string(std::string_view("root"));
  w.string(std::string_view("ssh-connection"));
  w.string(std::string_view("none"));
  driver.transport().send({request});
  while (true) {
    auto answer = driver.next();
    if (!answer) return answer.error();
    if ((*answer)[0] == kUserauthBanner) continue;
    if ((*answer)[0] == kUserauthFailure || (*answer)[0] == kUserauthSuccess) return {};
    return common::errorf("message {} in answer to a \"none\" authentication", (*answer)[0]);
  }
}

inline common::Error reachUserauth(TransportDriver& driver) {
  if (auto error = requestUserauthService(driver)) return error;
  return authenticateWithNone(driver);
}

// The server's first KEXINIT, read by hand over a connection of its own: what it offers.
inline KexInit offeredBy(int port) {
  const int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  const std::string version = "SSH-2.0-probe\r\n";
  ::send(fd, version.data(), version.size(), MSG_NOSIGNAL);
  Bytes in;
  auto fill = [&](std::size_t size) {
    while (in.size() < size) {
      uint8_t buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) throw std::runtime_error("server closed");
      in.insert(in.end(), buffer, buffer + got);
    }
  };
  std::size_t start = 0;
  while (true) {
    fill(start + 1);
    auto nl = std::find(in.begin() + static_cast<std::ptrdiff_t>(start), in.end(), uint8_t{'\n'});
    if (nl == in.end()) {
      fill(in.size() + 1);
      continue;
    }
    const bool versionLine =
        in.size() - start >= 4 && std::string(in.begin() + static_cast<std::ptrdiff_t>(start),
                                              in.begin() + static_cast<std::ptrdiff_t>(start) + 4) == "SSH-";
    start = static_cast<std::size_t>(nl - in.begin()) + 1;
    if (versionLine) break;
  }
  fill(start + 5);
  const uint32_t length = (uint32_t{in[start]} << 24) | (uint32_t{in[start + 1]} << 16) |
                          (uint32_t{in[start + 2]} << 8) | in[start + 3];
  fill(start + 4 + length);
  const uint8_t padding = in[start + 4];
  ::close(fd);
  auto init = parseKexInit(ByteView(in).subspan(start + 5, length - padding - 1));
  if (!init) throw std::runtime_error(init.error().message());
  return *init;
}

}  // namespace ssh::testing

#include "ssh/user_key.h"

namespace ssh::testing {

// Public-key authentication (RFC 4252 section 7) as root: sshd rekeys only once a user is in.
inline common::Error authenticateWithKey(TransportDriver& driver, const UserKey& key) {
  const std::string algorithm = key.signatureAlgorithm(driver.transport().serverSigAlgs());
  Bytes request;
  FieldWriter w(request);
  w.byte(kUserauthRequest);
  w.string(std::string_view("root"));
  w.string(std::string_view("ssh-connection"));
  w.string(std::string_view("publickey"));
  w.boolean(true);
  w.string(std::string_view(algorithm));
  w.string(key.publicKeyBlob());
  Bytes signedData;
  FieldWriter s(signedData);
  s.string(driver.transport().sessionId());
  s.raw(request);
  auto signature = key.sign(algorithm, signedData);
  if (!signature) return signature.error();
  w.string(*signature);
  driver.transport().send({request});
  while (true) {
    auto answer = driver.next();
    if (!answer) return answer.error();
    if ((*answer)[0] == kUserauthBanner || (*answer)[0] == 7) continue;
    if ((*answer)[0] == kUserauthSuccess) return {};
    return common::errorf("message {} in answer to a public key authentication", (*answer)[0]);
  }
}

// A global request that the server does not know, with want-reply: its REQUEST_FAILURE proves
// both directions' keys once the connection service runs.
inline common::Error globalRequestRoundTrip(TransportDriver& driver) {
  Bytes request;
  FieldWriter w(request);
  w.byte(80);  // GLOBAL_REQUEST
  w.string(std::string_view("unknown@darorod"));
  w.boolean(true);
  driver.transport().send({request});
  while (true) {
    auto answer = driver.next();
    if (!answer) return answer.error();
    if ((*answer)[0] == 80) continue;  // the server's own requests (hostkeys-00@openssh.com)
    if ((*answer)[0] == 82) return {};
    return common::errorf("message {} in answer to a global request", (*answer)[0]);
  }
}

}  // namespace ssh::testing
