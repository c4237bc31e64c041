#include "serviceconnector/serviceconnector.h"

#include <mutex>

#include "common/base64.h"
#include "no_destructor.h"
#include "ostrellogging/ostrellogging.h"
#include "serviceconnector/handoff.h"
#include "serviceconnector/package_state.h"
#include "testing.h"

namespace serviceconnector {

using common::Error;

namespace {

constexpr std::string_view kTokenRejectedMarker = "Failed 3 attempts to create access token";

std::atomic<ostrellogging::Logger*> packageLog{&ostrellogging::_log};
std::atomic<int64_t> pingIntervalMs{20'000};

struct Package {
  std::once_flag once;
  ServiceConnector instance;
};

Package& package() {
  // Never destroyed: the ping thread may still read the connector while the process exits.
  static NoDestructor<Package> p;
  return p.get();
}

void initHttpClient(const ServiceConnector& connector) {
  sharedHttpClient().configure(connector.ProxySettings.get());
  sharedHttpClient().setTimeLimit(kRequestTimeLimit);
}

}  // namespace

std::atomic<bool> _statusSent{false};

namespace detail {

ostrellogging::Logger& log() {
  return *packageLog.load();
}
void setLog(ostrellogging::Logger* logger) {
  packageLog.store(logger ? logger : &ostrellogging::_log);
}

std::chrono::milliseconds pingInterval() {
  return std::chrono::milliseconds(pingIntervalMs.load());
}
void setPingInterval(std::chrono::milliseconds interval) {
  pingIntervalMs.store(interval.count());
}

std::string withoutInputQuote(const std::string& decoderError) {
  const size_t quote = decoderError.find("; last read: '");
  if (quote == std::string::npos) return decoderError;
  const size_t expected = decoderError.rfind("'; expected ");
  if (expected != std::string::npos && expected > quote) {
    return decoderError.substr(0, quote) + decoderError.substr(expected + 1);
  }
  return decoderError.substr(0, quote);
}

}  // namespace detail

namespace testing {

void setPingInterval(std::chrono::milliseconds interval) {
  detail::setPingInterval(interval);
}
void setRequestTimeLimit(std::chrono::milliseconds limit) {
  sharedHttpClient().setTimeLimit(limit);
}
void resetStatusSent() {
  _statusSent.store(false);
}

}  // namespace testing

ServiceConnector& GetInstance() {
  Package& p = package();
  std::call_once(p.once, [] {});
  return p.instance;
}

void Deserialize(const std::string& data, ostrellogging::Logger* logger) {
  Package& p = package();
  std::call_once(p.once, [&] {
    detail::setLog(logger);
    p.instance = ServiceConnector{};
    auto fatal = [](const std::string& reason) {
      detail::log().Fatal("Can't deserialize connector ", reason, ostrellogging::errorField(reason));
    };
    common::Base64Decoded decoded = common::base64Decode(data);
    if (decoded.error) fatal(decoded.error.message());
    if (Error e = decodeConnector(decoded.bytes, p.instance)) fatal(detail::withoutInputQuote(e.message()));
    // The background copy exists to carry the session on; without one it cannot do anything.
    if (!p.instance.ClientTunnel) fatal("handoff carries no session");
    initHttpClient(p.instance);
  });
}

void ServiceConnector::Init(const std::string& serviceURL, const std::string& offlineToken,
                            const std::string& cloudUrl,
                            std::shared_ptr<proxydetect::ProxySettings> proxySettings,
                            ostrellogging::Logger* logger) {
  ServiceConnector& self = GetInstance();
  self.ServiceURL = serviceURL;
  self.OfflineToken = offlineToken;
  self.CloudURL = cloudUrl;
  self.ProxySettings = std::move(proxySettings);
  detail::setLog(logger);
  initHttpClient(self);
}

common::Result<std::string> ServiceConnector::ToJsonString() const {
  return encodeConnector(GetInstance());
}

std::shared_ptr<components::ClientTunnel> ServiceConnector::GetClientTunnel() const {
  return GetInstance().ClientTunnel;
}

std::shared_ptr<proxydetect::ProxySettings> ServiceConnector::GetProxySettings() const {
  return GetInstance().ProxySettings;
}

Request ServiceConnector::buildRequest() const {
  const ServiceConnector& self = GetInstance();
  Request request;
  request.setHeader("Quentra-Authorization", self.OfflineToken);
  request.setHeader("Quentra-TenantId", self.CloudURL);
  return request;
}

Exchange ServiceConnector::doExchange(const Request& request, const std::string& path) const {
  Exchange exchange = sharedHttpClient().exchange(GetInstance().ServiceURL + path, request);
  const auto& response = exchange.response;
  if (auto* counters = requestCounters.load(std::memory_order_relaxed)) {
    using monitor::ServiceRequest;
    const ServiceRequest kind = path.starts_with(kPingPath)     ? ServiceRequest::Ping
                                : path.starts_with(kStopPath)   ? ServiceRequest::Stop
                                : path.starts_with(kStatusPath) ? ServiceRequest::Status
                                                                : ServiceRequest::Start;
    counters->record(kind, response && response->status == 200);
  }
  return exchange;
}

Error ServiceConnector::StartSession(const components::TunnelDetails& tunnelDetails) {
  Request request = buildRequest();
  // An invalid domain entry ends the process here, before anything leaves the machine.
  request.body = tunnelDetails.ToJson();
  request.setHeader("Content-Type", "application/json");
  auto response = doPost(request, kStartPath);
  if (!response) return response.error();

  const std::string& body = response->body;
  if (response->status == 200) {
    auto tunnel = components::FromJson(body);
    if (!tunnel) {
      const std::string why = detail::withoutInputQuote(tunnel.error().message());
      detail::log().Fatal("Can't decode response ", why, ostrellogging::errorField(why));
    }
    // A session beyond what the client can hold is refused whole, before any of it starts.
    if (Error e = components::checkSessionLimits(*tunnel)) return e;
    GetInstance().ClientTunnel = std::make_shared<components::ClientTunnel>(std::move(tunnel).value());
    return {};
  }
  // The service may answer a rejected token with any status, naming it only in the body.
  if (response->status == 401 || body.find(kTokenRejectedMarker) != std::string::npos) {
    return Error("wrong offline token, Please make sure that the provided token is valid");
  }
  if (response->status == 500) {
    return Error("server error with status 500, please make sure that all provided parameters are valid");
  }
  auto serviceError = ServiceErrorFromJson(body);
  if (!serviceError) {
    if (ostrellogging::verbose()) detail::log().Error("Can't parse service response ");
    return Error(body);
  }
  detail::log().Error("Can't start Quentra Connection session: " + serviceError->UserMessage,
                      ostrellogging::errorField(serviceError->UserMessage));
  return Error(serviceError->UserMessage);
}

}  // namespace serviceconnector
