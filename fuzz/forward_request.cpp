// The standard proxy's request handling without sockets: Beast's header parser over the client's
// bytes as the session reads them, then the session's own steps on the parsed request (CONNECT
// target, absolute-form URL, upstream choice with NO_PROXY, hop-by-hop removal, target rewrite).
// An input starting with "ENV\n" instead holds the environment values and a host and port, one a
// line, for the upstream and NO_PROXY rules.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/strings.h"
#include "forwardproxy/environment.h"
#include "forwardproxy/rules.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace forwardproxy;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

const Environment& fixedEnvironment() {
  static const Environment env([](const std::string& name) -> std::string {
    if (name == "HTTP_PROXY") return "http://user:p%41ss@127.0.0.1:3128";
    if (name == "HTTPS_PROXY") return "127.0.0.2:3129";
    if (name == "NO_PROXY")
      return "localhost,.direct.example,*.wild.example,10.0.0.0/8,::1,fd00::/8,plain:8080";
    return "";
  });
  return env;
}

void environmentRules(std::string_view rest) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < 5) {
    size_t nl = rest.find('\n', start);
    lines.emplace_back(
        rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  lines.resize(5);
  if (auto up = parseTunnelUpstream(lines[0])) (void)up->secure();
  if (auto client = parseClientProxy(lines[1]); client.ok()) (void)client->secure();
  NoProxy noProxy(lines[2]);
  (void)noProxy.excludes(lines[3], lines[4]);
  (void)isLoopbackHost(lines[3]);
  Environment env([&](const std::string& name) -> std::string {
    if (name == "HTTPS_PROXY") return lines[0];
    if (name == "HTTP_PROXY") return lines[1];
    if (name == "NO_PROXY") return lines[2];
    return "";
  });
  if (auto url = parseAbsoluteUrl(lines[3])) (void)env.proxyFor(*url);
}

void handleRequest(std::string_view bytes) {
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  beast::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more && n > 0) {
      ec = {};
      continue;
    }
    break;  // a fault, or the bytes ended before the header did
  }
  if (!parser.is_header_done()) return;

  auto& req = parser.get();
  if (req.method() == http::verb::connect) {
    std::string target = tunnelTarget(sv(req.target()));
    (void)common::splitHostPort(target);
    return;
  }
  (void)req.keep_alive();
  auto url = parseAbsoluteUrl(sv(req.target()));
  if (!url) return;
  (void)url->pathOnly;
  auto upstream = fixedEnvironment().proxyFor(*url);
  if (!upstream.ok()) return;
  std::vector<std::string> hop;
  for (const auto& field : req)
    if (isHopRequestHeader(sv(field.name_string()))) hop.emplace_back(field.name_string());
  for (const auto& name : hop) req.erase(name);
  req.erase(http::field::expect);
  bool viaProxy = upstream->has_value() && url->scheme == "http";
  req.target(viaProxy ? url->withoutUserInfo() : url->path);
  if (req[http::field::host].empty()) req.set(http::field::host, url->authority());
  if (viaProxy && (*upstream)->hasUserInfo)
    req.set(http::field::proxy_authorization,
            "Basic " + common::base64Encode((*upstream)->username + ":" + (*upstream)->password));
  req.version(11);
  std::ostringstream out;
  out << req.base();
  (void)formatLogLine(7, "INFO", url->pathOnly);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kEnv = "ENV\n";
  if (bytes.substr(0, kEnv.size()) == kEnv) {
    environmentRules(bytes.substr(kEnv.size()));
  } else {
    handleRequest(bytes);
  }
  return 0;
}
