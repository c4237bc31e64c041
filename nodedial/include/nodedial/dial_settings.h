#pragma once
// Settings of a node dial that the tunnel record carries, kept free of any networking headers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nodedial {

// The limit over TCP connect, CONNECT exchange and TLS handshake of one dial.
inline constexpr std::chrono::milliseconds kDialTimeout{10000};
inline constexpr std::string_view kDialTimeoutText = "tls: DialWithDialer timed out";

// The outgoing proxy's place, as parsed from "http://" + host + ":" + port.
struct ProxyUrl {
  std::string host;  // without brackets; may be empty
  std::string port;  // digits only; may be empty
};

// nullopt when the text would not parse as a URL (a port that is not a number, a host with
// characters no URL host may hold): the tunnel then connects directly.
std::optional<ProxyUrl> parseProxyUrl(const std::string& host, const std::string& port);

}  // namespace nodedial
