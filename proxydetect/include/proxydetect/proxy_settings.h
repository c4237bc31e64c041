#pragma once
#include <string>

#include "proxydetect/proxy_auth.h"

namespace proxydetect {

// The outgoing proxy through which the program's own connections leave the machine.
// Where a record is expected, a missing record means direct connections.
struct ProxySettings {
  std::string ProxyIp;    // host name or IP address; an IPv6 literal without brackets
  std::string ProxyPort;  // decimal port
  std::string Username;   // empty when the proxy takes no credentials
  std::string Password;
  bool Secure = false;                // the proxy URL uses the https scheme
  ProxyAuth Auth = ProxyAuth::Basic;  // how the program authenticates to this proxy

  // The proxy URL, parts joined as they are, without escaping. Holds the password: never log it.
  std::string ToString() const;
  // The same URL with the password replaced by "***": the only form any log line may show.
  std::string ToLogString() const;
  bool operator==(const ProxySettings&) const = default;
};

}  // namespace proxydetect
