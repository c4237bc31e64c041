#include "proxydetect/proxy_settings.h"

namespace proxydetect {
namespace {

std::string proxyUrl(const ProxySettings& s, const std::string& password) {
  std::string url = s.Secure ? "https://" : "http://";
  if (!s.Username.empty()) url += s.Username + ":" + password + "@";
  url += s.ProxyIp + ":" + s.ProxyPort;
  return url;
}

}  // namespace

std::string ProxySettings::ToString() const { return proxyUrl(*this, Password); }
std::string ProxySettings::ToLogString() const { return proxyUrl(*this, "***"); }

}  // namespace proxydetect
