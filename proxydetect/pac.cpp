#include "proxydetect/pac.h"

#include <cstdlib>
#include <mutex>

#include "curlutil/curl.h"
#include "curlutil/proxy_auth.h"
#include "decision_cache.h"
#include "pac_decision.h"
#include "pac_fail.h"
#include "proxydetect/pac_eval.h"

namespace proxydetect {
namespace {

// Decisions per exact target text, "direct" (nullptr) included.
DecisionCache pacResolverCache;

// The PAC text, fetched by the first evaluation and again only while it is empty. The fetch runs
// under the lock, so threads that find it empty together share one download.
std::mutex pacContentMutex;
std::string pacContent;

using Decision = std::shared_ptr<const ProxySettings>;

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

// The PAC text at `url`; a failure comes back with the message that ends the process at start-up.
common::Result<std::string> fetchPacFile(const std::string& url) {
  auto easy = curlutil::newEasy();
  if (!easy) return common::Error("Failed to download PAC file: cannot create an HTTP client");
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curlutil::applyEnvironmentProxyAuth(h);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    // A failure after the head arrived is a failed read of the body.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    bool duringBody = status != 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                                      rc == CURLE_WRITE_ERROR || rc == CURLE_BAD_CONTENT_ENCODING);
    return common::Error(
        (duringBody ? "Failed to read PAC file content: " : "Failed to download PAC file: ") + text);
  }
  return body;
}

common::Result<std::string> pacText(const std::string& pacFile) {
  std::lock_guard lock(pacContentMutex);
  if (pacContent.empty()) {
    auto fetched = fetchPacFile(pacFile);
    if (!fetched) return fetched.error();
    pacContent = std::move(fetched).value();
  }
  return pacContent;
}

common::Result<Decision> evaluateDecision(const std::string& pacFile, const std::string& targetUrl) {
  if (pacFile.empty()) return Decision();
  auto script = pacText(pacFile);
  if (!script) return script.error();
  PacEvalResult result = evaluatePac(script.value(), targetUrl);
  if (result.stage == PacEvalResult::Stage::Load)
    return common::Error("Failed to parse PAC (" + result.text + ")");
  if (result.stage == PacEvalResult::Stage::Call)
    return common::Error("Failed to find proxy entry (" + result.text + ")");
  return decideFromPacAnswer(result.text, checkSocket);
}

template <typename T>
T valueOrExit(common::Result<T> result) {
  if (!result) exitWithPacFailure(result.error().message());
  return std::move(result).value();
}

}  // namespace

std::string currentPacContent(const std::string& pacFile) {
  return valueOrExit(pacText(pacFile));
}

std::string GetPACFileURL() {
  const char* value = std::getenv("HTTP_PROXY_PAC_URL");
  return value ? value : "";
}

std::string downloadPACFile(const std::string& url) {
  return valueOrExit(fetchPacFile(url));
}

Decision parsePacFile(const std::string& pacFile, const std::string& targetUrl) {
  return valueOrExit(evaluateDecision(pacFile, targetUrl));
}

Decision GetProxyFromPac(const std::string& pacFile, const std::string& targetUrl) {
  return valueOrExit(tryProxyFromPac(pacFile, targetUrl));
}

std::optional<Decision> cachedProxyFromPac(const std::string& targetUrl) {
  return pacResolverCache.find(targetUrl);
}

common::Result<Decision> tryProxyFromPac(const std::string& pacFile, const std::string& targetUrl) {
  if (auto cached = pacResolverCache.find(targetUrl)) return *cached;
  // Not under the cache lock: an evaluation may wait seconds per unreachable proxy. Two threads
  // missing together both evaluate; the later store wins. A failure is not cached: the next
  // connection asks again (a download that failed may work then).
  auto decision = evaluateDecision(pacFile, targetUrl);
  if (decision) pacResolverCache.store(targetUrl, decision.value());
  return decision;
}

void resetPacStateForTesting() {
  pacResolverCache.clear();
  std::lock_guard lock(pacContentMutex);
  pacContent.clear();
}

}  // namespace proxydetect
