#include "client/config.h"

namespace client {

void resetConfig() {
  backgroundInfo.clear();
  uid.clear();
  cloudUrl.clear();
  securityToken.clear();
  foreground = false;
  logProxy = false;
  verbose = false;
  skipConnectivity = true;
  logPath.clear();
  logFormat = "text";
  disableProxyDetect = false;
  disablePacProxy = false;
  bridgeProxyIp.clear();
  bridgeProxyPort.clear();
  outgoingProxyIp.clear();
  outgoingProxyPort.clear();
  outgoingProxyUsername.clear();
  outgoingProxyPassword.clear();
  outgoingProxyAuth.clear();
  blockedDomains.clear();
  bdStatusCode = 403;
  directDomains.clear();
  apiAddress.clear();
  readyFile.clear();
  caFile.clear();
  tunnelIdleTimeout = 3600;
  drainTimeout = 0;
  apiTokenFile.clear();
  apiToken.clear();
  allowHosts.clear();
  denyHosts.clear();
  statusApiAddress.clear();
  statusJson = false;
  statusApiTokenFile.clear();
  statusApiToken.clear();
  stopVerbose = false;
  stopDisableProxyDetect = false;
  doctorCloudUrl.clear();
  doctorSecurityToken.clear();
  doctorDisableProxyDetect = false;
  doctorOutgoingProxyIp.clear();
  doctorOutgoingProxyPort.clear();
  doctorOutgoingProxyUsername.clear();
  doctorOutgoingProxyPassword.clear();
  doctorOutgoingProxyAuth.clear();
  doctorVerbose = false;
  doctorCaFile.clear();
  doctorMeasure = false;
  serviceUrl.clear();
  _defaultProxyPort = 0;
  _defaultProxyPortHold = {};
}

}  // namespace client
