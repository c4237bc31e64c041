#include "client/config.h"
#include "dispatcher.h"
#include "doctor_causes.h"
#include "doctor_measure.h"
#include "doctor_probe.h"
#include "proxy_schemes.h"
#include "serviceconnector/serviceconnector.h"
#include "session.h"
#include "session_startup.h"
#include "settings.h"

namespace client {

namespace {
const char* kAllowListHint =
    "We couldn't reach Quentra services. Please make sure that the provided parameters are correct and try "
    "again. "
    "if the issue repeats, please contact your IT department to whitelist the following: ";
const char* kServersHint =
    "We couldn't reach Quentra servers. Please make sure that the provided parameters are correct and try "
    "again. "
    "if the issue repeats, please contact your IT department to whitelist the following: ";

// After the service could not be reached: looks once more, without sending a request, and names
// the cause it recognises (a 407 for an unused scheme, a certificate that does not verify).
void explainServiceFailure() {
  const auto proxy = serviceconnector::GetInstance().GetProxySettings();
  const ServiceProbe probe = probeService(serviceUrl, proxy.get());
  if (probe.proxyStatus == 407) {
    if (auto cause = unusedSchemesCause(offeredSchemes(probe.authenticate), usableProxySchemes(proxy.get())))
      _log->Error(*cause);
  }
  if (probe.untrusted)
    _log->Error(untrustedServiceCause(urlHost(serviceUrl),
                                      probe.issuer.empty() ? "an unknown issuer" : probe.issuer));
}

// After a node could not be reached.
void explainNodeFailures(const Session& session) {
  if (session.handshakeFailedThroughProxy()) _log->Error(nodeInspectionCause(nodeHostPattern()));
}

}  // namespace

int doDoctor() {
  sessionStartup("doctor");
  _log->Info("Running connectivity tests");
  _log->Info("Trying to reach Quentra services...");
  if (common::Error err = serviceconnector::GetInstance().StartSession(components::TunnelDetails{})) {
    _log->Error("Got error: " + err.message(), ostrellogging::errorField(err.message()));
    _log->Error(std::string(kAllowListHint) + "'*" + serviceHostSuffix() + ":443'");
    explainServiceFailure();
    return 255;
  }
  _log->Notice("Quentra services reached successfully");
  _log->Info("Trying to reach Quentra servers...");
  // Every SSH tunnel stops for good at its first failure.
  auto session = Session::create({FlagFiles{_successFile, _errorFile}, /*retryChannels=*/false});
  if (auto status = session->launch()) {
    explainNodeFailures(*session);
    return *status;
  }
  const auto [active, expected] = session->counts();
  if (active == expected) {
    _log->Notice("Quentra servers reached successfully");
  } else if (session->forbidden()) {
    _log->Error(std::string(kServersHint) + "'" + nodeHostPattern() + ":443'");
  }
  if (active != expected) explainNodeFailures(*session);
  if (doctorMeasure) measureNodes();
  return 0;
}

}  // namespace client
