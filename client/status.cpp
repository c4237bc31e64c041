// `darorod status`: asks a running session's monitoring API how it is doing.
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "client/config.h"
#include "curlutil/curl.h"
#include "dispatcher.h"
#include "ostrellogging/logger.h"
#include "status_table.h"

namespace client {
namespace {

constexpr long kTimeoutMs = 5000;

struct Answer {
  long status = 0;  // 0: nothing answered
  std::string body;
  std::string failure;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // The API's answers are small; a peer that is not ours does not get to fill memory.
  if (body->size() + size * count > 4 * 1024 * 1024) return 0;
  body->append(data, size * count);
  return size * count;
}

Answer get(const std::string& address, const char* path) {
  Answer answer;
  auto easy = curlutil::newEasy();
  if (!easy) {
    answer.failure = "cannot create a request";
    return answer;
  }
  const std::string url = "http://" + address + path;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the API is local: never through an environment proxy
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  // The token goes in a header, from memory: never on a command line, in a URL or in an error.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (!statusApiToken.empty()) {
    const std::string field = "Authorization: Bearer " + statusApiToken;
    headers.reset(curl_slist_append(nullptr, field.c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    answer.failure = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

void print(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void doStatus() {
  curlutil::globalInit();
  Answer info = get(statusApiAddress, "/info");
  nlohmann::json parsed;
  if (info.status == 200) parsed = nlohmann::json::parse(info.body, nullptr, false);
  if (info.status != 200 || !parsed.is_object()) {
    const std::string why = info.status ? fmt::format("answered {}", info.status) : info.failure;
    if (info.status == 401)
      print(STDERR_FILENO,
            statusApiToken.empty()
                ? fmt::format("The session at {} wants a token: give --api-token-file\n", statusApiAddress)
                : fmt::format("The session at {} refused the token of --api-token-file\n", statusApiAddress));
    else
      print(STDERR_FILENO, fmt::format("No session answers at {}: {}\n", statusApiAddress, why));
    ostrellogging::Logger::exitProcess(2);
  }
  Answer ready = get(statusApiAddress, "/readyz");
  const bool isReady = ready.status == 200;
  std::string readiness = isReady ? "ready" : "not ready";
  if (!isReady && !ready.body.empty()) readiness += ": " + std::string(trimmedLine(ready.body));
  if (!isReady && ready.status == 0) readiness += ": " + ready.failure;
  print(STDOUT_FILENO, statusJson ? info.body : statusTable(parsed, readiness));
  ostrellogging::Logger::exitProcess(isReady ? 0 : 1);
}

}  // namespace client
