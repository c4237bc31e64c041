#include "client/config.h"
#include "client/dispatcher.h"
#include "client/session.h"
#include "client/session_startup.h"
#include "client/settings.h"
#include "serviceconnector/serviceconnector.h"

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
}  // namespace

int doDoctor() {
  sessionStartup("doctor");
  _log->Info("Running connectivity tests");
  _log->Info("Trying to reach Quentra services...");
  if (common::Error err = serviceconnector::GetInstance().StartSession(components::TunnelDetails{})) {
    _log->Error("Got error: " + err.message());
    _log->Error(std::string(kAllowListHint) + "'*" + serviceHostSuffix() + ":443'");
    return 255;
  }
  _log->Notice("Quentra services reached successfully");
  _log->Info("Trying to reach Quentra servers...");
  // Every SSH tunnel stops for good at its first failure.
  auto session = Session::create({FlagFiles{_successFile, _errorFile}, /*retryChannels=*/false});
  if (auto status = session->launch()) return *status;
  const auto [active, expected] = session->counts();
  if (active == expected) {
    _log->Notice("Quentra servers reached successfully");
  } else if (session->forbidden()) {
    _log->Error(std::string(kServersHint) + "'" + nodeHostPattern() + ":443'");
  }
  return 0;
}

}  // namespace client
