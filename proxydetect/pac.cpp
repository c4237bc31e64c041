#include "proxydetect/pac.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "curlutil/curl.h"
#include "proxydetect/pac_decision.h"
#include "proxydetect/pac_eval.h"
#include "proxydetect/pac_fail.h"

namespace proxydetect {
namespace {

// Decisions per exact target text, "direct" (nullptr) included; entries are never removed.
class DecisionCache {
 public:
  bool find(const std::string& target, std::shared_ptr<const ProxySettings>& out) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(target);
    if (it == map_.end()) return false;
    out = it->second;
    return true;
  }
  void store(const std::string& target, std::shared_ptr<const ProxySettings> decision) {
    std::lock_guard lock(mutex_);
    map_[target] = std::move(decision);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ProxySettings>> map_;
};

DecisionCache pacResolverCache;

// The PAC text, fetched by the first evaluation and again only while it is empty. The fetch runs
// under the lock, so threads that find it empty together share one download.
std::mutex pacContentMutex;
std::string pacContent;

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string currentPacContent(const std::string& pacFile) {
  std::lock_guard lock(pacContentMutex);
  if (pacContent.empty()) pacContent = downloadPACFile(pacFile);
  return pacContent;
}

std::string GetPACFileURL() {
  const char* value = std::getenv("HTTP_PROXY_PAC_URL");
  return value ? value : "";
}

std::string downloadPACFile(const std::string& url) {
  auto easy = curlutil::newEasy();
  if (!easy) exitWithPacFailure("Failed to download PAC file: cannot create an HTTP client");
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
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
    exitWithPacFailure((duringBody ? "Failed to read PAC file content: " : "Failed to download PAC file: ") +
                       text);
  }
  return body;
}

std::shared_ptr<const ProxySettings> parsePacFile(const std::string& pacFile, const std::string& targetUrl) {
  if (pacFile.empty()) return nullptr;
  std::string script = currentPacContent(pacFile);
  PacEvalResult result = evaluatePac(script, targetUrl);
  if (result.stage == PacEvalResult::Stage::Load)
    exitWithPacFailure("Failed to parse PAC (" + result.text + ")");
  if (result.stage == PacEvalResult::Stage::Call) {
    exitWithPacFailure("Failed to find proxy entry (" + result.text + ")");
  }
  return decideFromPacAnswer(result.text, checkSocket);
}

std::shared_ptr<const ProxySettings> GetProxyFromPac(const std::string& pacFile,
                                                     const std::string& targetUrl) {
  std::shared_ptr<const ProxySettings> decision;
  if (pacResolverCache.find(targetUrl, decision)) return decision;
  // Not under the cache lock: an evaluation may wait seconds per unreachable proxy. Two threads
  // missing together both evaluate; the later store wins.
  decision = parsePacFile(pacFile, targetUrl);
  pacResolverCache.store(targetUrl, decision);
  return decision;
}

void resetPacStateForTesting() {
  pacResolverCache.clear();
  std::lock_guard lock(pacContentMutex);
  pacContent.clear();
}

}  // namespace proxydetect
