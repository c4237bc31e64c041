#include "startup.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client/config.h"
#include "common/strings.h"
#include "ostrellogging/ostrellogging.h"
#include "settings.h"
#include "trustroots/extra_cas.h"

namespace client {

bool isIpAddress(const std::string& value) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, value.c_str(), buf) == 1 || inet_pton(AF_INET6, value.c_str(), buf) == 1;
}

PortCheck checkPortText(const std::string& value) {
  // A decimal integer with an optional sign, like a plain integer conversion.
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  bool digits = i < value.size();
  for (size_t k = i; k < value.size(); ++k) digits = digits && value[k] >= '0' && value[k] <= '9';
  if (!digits) return {false, "parsing \"" + value + "\": invalid syntax"};
  errno = 0;
  long long n = std::strtoll(value.c_str(), nullptr, 10);
  if (errno == ERANGE) return {false, "parsing \"" + value + "\": value out of range"};
  if (n < 0 || n > 65535) return {false, "<nil>"};
  return {true, ""};
}

void trimPrefixIfExists(std::string& text, const std::string& prefix) {
  if (common::startsWith(text, prefix)) text.erase(0, prefix.size());
}

void prepareServiceUrl(std::string& cloud) {
  trimPrefixIfExists(cloud, "http://");
  trimPrefixIfExists(cloud, "https://");
  const std::string firstLabel = cloud.substr(0, cloud.find('.'));
  serviceUrl = "https://" + firstLabel + serviceHostSuffix();
}

namespace {

void checkIpAndPort(const std::string& ip, const std::string& port, const char* ipMessage,
                    const char* missingPortMessage) {
  if (ip.empty()) return;
  if (!isIpAddress(ip)) _log->Fatal(ipMessage + ip);
  if (port.empty()) _log->Fatal(missingPortMessage);
}

void checkPort(const std::string& port, const char* message) {
  if (port.empty()) return;
  PortCheck check = checkPortText(port);
  if (!check.ok) _log->Fatal(message + port, check.errorText);
}

// A proxy holds two descriptors per connection (three through the tunnel); the usual soft limit of
// 1024 would cap it at a few hundred connections although the hard limit allows far more.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void loadExtraCas(const std::string& path) {
  trustroots::clearExtraCas();
  if (path.empty()) return;
  if (common::Error err = trustroots::loadExtraCas(path))
    _log->Fatal("--cacert: " + err.message(), ostrellogging::errorField(err.message()));
}

void validateArgs() {
  checkIpAndPort(bridgeProxyIp, bridgeProxyPort, "Invalid bridge proxy IP: ",
                 "Bridge proxy port must be set when using the bridge proxy IP parameter");
  checkPort(bridgeProxyPort, "Invalid bridge proxy port: ");
  checkIpAndPort(outgoingProxyIp, outgoingProxyPort, "Invalid outgoing proxy IP: ",
                 "Outgoing proxy port must be set when using the outgoing proxy IP parameter");
  checkPort(outgoingProxyPort, "Invalid outgoing proxy port: ");
  checkIpAndPort(doctorOutgoingProxyIp, doctorOutgoingProxyPort, "Invalid outgoing proxy IP: ",
                 "Outgoing proxy port must be set when using the outgoing proxy IP parameter");
  checkPort(doctorOutgoingProxyPort, "Invalid outgoing proxy port: ");
}

bool verboseLoggingWanted() {
  return (verbose && (foreground || !uid.empty())) || doctorVerbose || stopVerbose;
}

Command startupSteps(const std::vector<std::string>& argv) {
  OS = "Linux";
  raiseOpenFileLimit();
  programName = argv.empty() ? "darorod" : argv[0];
  ParseOutcome parsed = parseCommandLine(argv);
  if (parsed.exit) {
    ssize_t ignored = ::write(STDERR_FILENO, parsed.stderrText.data(), parsed.stderrText.size());
    (void)ignored;
    std::_Exit(parsed.status);
  }
  if (bridgeProxyIp.empty()) {
    auto reserved = netUtils::reservePort();
    if (!reserved) {
      std::fprintf(stderr, "%s\n", reserved.error().message().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    _defaultProxyPort = reserved->port();
    _defaultProxyPortHold = std::move(*reserved);
  }
  ostrellogging::InitLogger(
      logPath, verboseLoggingWanted(),
      logFormat == "json" ? ostrellogging::LogFormat::Json : ostrellogging::LogFormat::Text);
  _log = &ostrellogging::_log;
  validateArgs();
  loadExtraCas(parsed.command == Command::Doctor ? doctorCaFile : caFile);
  return parsed.command;
}

}  // namespace client
