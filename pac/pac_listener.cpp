// Binds the routing proxy to the PAC evaluation. Kept apart from the proxy itself so that its
// tests can inject decisions without the PAC engine.
#include <memory>

#include "ostrellogging/ostrellogging.h"
#include "pac/pacproxy.h"
#include "proxydetect/pac.h"

namespace pac {

std::shared_ptr<PacProxy> StartPacProxyListener(const std::string& pacUrl, int listenPort) {
  // Never destroyed: the listener serves until the process ends.
  static std::shared_ptr<PacProxy>* const keep = std::make_unique<std::shared_ptr<PacProxy>>().release();
  // Once serving, a PAC failure for one host closes that connection and is logged: a lab device
  // that names some host must not be able to end the user's session.
  *keep = PacProxy::create(Decider{
      [](const std::string& host) { return proxydetect::cachedProxyFromPac(host); },
      [pacUrl](const std::string& host) { return proxydetect::tryProxyFromPac(pacUrl, host); },
  });
  if (auto err = (*keep)->listen("127.0.0.1", listenPort)) ostrellogging::_log.Fatal(err.message());
  return *keep;
}

}  // namespace pac
