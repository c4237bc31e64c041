// TCP reachability of a proxy: connect within 5 seconds, close at once, send nothing.
#include <chrono>
#include <string>

#include "netUtils/dial.h"
#include "ostrellogging/ostrellogging.h"
#include "proxydetect/pac.h"

namespace proxydetect {

bool checkSocket(const std::string& host, const std::string& port) {
  // Every address of host:port in resolver order, all within one 5-second budget.
  auto connected = netUtils::dialTcp(host, port, std::chrono::seconds(5));
  if (!connected) {
    ostrellogging::LogVerboseWarning("Connecting error:", connected.error().message());
    return false;
  }
  return true;
}

}  // namespace proxydetect
