#pragma once
// Process-wide configuration: one variable per flag and command, filled by the command-line parser,
// and the run-time state of the entry package.
#include <cstdint>
#include <string>

#include "netUtils/reserved_port.h"
#include "ostrellogging/logger.h"

namespace client {

inline const std::string VERSION = "2.0.26";
inline std::string OS;

// start
inline std::string backgroundInfo;
inline std::string uid;
inline std::string cloudUrl;
inline std::string securityToken;
inline bool foreground = false;
inline bool logProxy = false;
inline bool verbose = false;
inline bool skipConnectivity = true;
inline std::string logPath;
inline std::string logFormat = "text";  // text|json
inline bool disableProxyDetect = false;
inline bool disablePacProxy = false;
inline std::string bridgeProxyIp;
inline std::string bridgeProxyPort;
inline std::string outgoingProxyIp;
inline std::string outgoingProxyPort;
inline std::string outgoingProxyUsername;
inline std::string outgoingProxyPassword;
inline std::string outgoingProxyAuth;  // basic|negotiate|ntlm|any; empty means basic
inline std::string blockedDomains;
inline int64_t bdStatusCode = 403;
inline std::string directDomains;
// Monitoring, off unless asked for: where to serve the read-only API, where to leave the ready file.
inline std::string apiAddress;
inline std::string readyFile;
// Extra trusted CAs (PEM), added to the system roots; DAROROD_CA_FILE when not given.
inline std::string caFile;
// Seconds without a byte either way after which the local proxy closes a tunnel; 0: never.
inline int64_t tunnelIdleTimeout = 3600;
// Seconds that connections open at SIGTERM may take to finish, once the forwards are cancelled;
// 0: the signal ends the session at once.
inline int64_t drainTimeout = 0;
// The monitoring API's token file, and the token read from it while the command line is parsed.
inline std::string apiTokenFile;
inline std::string apiToken;
// What the lab may reach through the local proxy: comma-separated host names, *.domain wildcards
// and address ranges; empty: no limit.
inline std::string allowHosts;
inline std::string denyHosts;

// stop
inline bool stopVerbose = false;
inline bool stopDisableProxyDetect = false;

// status
inline std::string statusApiAddress;
inline bool statusJson = false;
inline std::string statusApiTokenFile;
inline std::string statusApiToken;

// doctor
inline std::string doctorCloudUrl;
inline std::string doctorSecurityToken;
inline bool doctorDisableProxyDetect = false;
inline std::string doctorOutgoingProxyIp;
inline std::string doctorOutgoingProxyPort;
inline std::string doctorOutgoingProxyUsername;
inline std::string doctorOutgoingProxyPassword;
inline std::string doctorOutgoingProxyAuth;
inline bool doctorVerbose = false;
inline std::string doctorCaFile;
inline bool doctorMeasure = false;

// Run-time state.
inline std::string serviceUrl;
inline int _defaultProxyPort = 0;
// Holds _defaultProxyPort from start-up until the local proxy binds it, so that nothing else on the
// machine (an outgoing connection's source port, another program's listener) takes it meanwhile.
inline netUtils::ReservedPort _defaultProxyPortHold;
inline ostrellogging::Logger* _log = nullptr;
inline std::string programName;  // argv[0], exactly as invoked

// Puts every flag variable back to its default (tests parse several command lines in one process).
void resetConfig();

}  // namespace client
