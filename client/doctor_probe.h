#pragma once
// The doctor's look at a failed service connection: one connection to the service (through the
// outgoing proxy, if any) that sends no request, so no token leaves the machine.
#include <string>
#include <vector>

#include "proxydetect/proxy_settings.h"

namespace client {

struct ServiceProbe {
  long proxyStatus = 0;                   // status of the proxy's CONNECT answer (0: none)
  std::vector<std::string> authenticate;  // Proxy-Authenticate values of that answer
  bool untrusted = false;                 // the service's certificate did not verify
  std::string issuer;                     // issuer of that certificate, when it could be read
};

// Connects to `url` as the service requests do (same roots, same proxy and Basic credentials),
// then, when the certificate does not verify, once more without verification to read its issuer.
ServiceProbe probeService(const std::string& url, const proxydetect::ProxySettings* proxy);

}  // namespace client
