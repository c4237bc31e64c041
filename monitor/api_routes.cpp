#include "api_routes.h"

namespace monitor {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

ApiAnswer text(int status, std::string body) {
  return {status, std::string(kText), std::move(body) + "\n"};
}

}  // namespace

ApiAnswer answerApiRequest(const Session& session, std::string_view method, std::string_view target,
                           const BearerCheck* token, std::string_view authorization) {
  if (method != "GET" && method != "HEAD") {
    ApiAnswer answer = text(405, "method not allowed");
    answer.allowHeader = true;
    return answer;
  }
  // The query string plays no part in any answer.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/healthz") return session.healthy() ? text(200, "ok") : text(503, "ending");
  if (path == "/readyz") {
    auto reason = session.notReadyReason();
    return reason ? text(503, *reason) : text(200, "ok");
  }
  if ((path == "/info" || path == "/metrics") && token && !token->admits(authorization)) {
    ApiAnswer answer = text(401, "unauthorized");
    answer.bearerChallenge = true;
    return answer;
  }
  if (path == "/info") return {200, "application/json", infoJson(session)};
  if (path == "/metrics") return {200, std::string(kMetricsType), metricsText(session)};
  return text(404, "not found");
}

}  // namespace monitor
