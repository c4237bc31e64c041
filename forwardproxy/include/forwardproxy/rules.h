#pragma once
// Request handling rules of the forward proxy that need no socket: target forms, upstream proxy
// URLs, NO_PROXY matching, hop-by-hop headers and the log line format.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace forwardproxy {

// A CONNECT authority: ":80" is appended unless it already ends in a colon and digits.
std::string tunnelTarget(std::string_view authority);

// An absolute-form request target split into what the upstream request needs.
struct AbsoluteUrl {
  std::string scheme;                   // lower case
  std::string host;                     // without brackets
  std::string port;                     // explicit, or the scheme's default
  std::string path;                     // path and query, "/" when empty; no fragment
  std::string pathOnly;                 // path without query, for the log
  std::string authority() const;        // host:port, bracketed IPv6
  std::string withoutUserInfo() const;  // scheme://authority/path for proxies
};
// Empty when the target has no scheme (origin form): the proxy then refuses the request.
std::optional<AbsoluteUrl> parseAbsoluteUrl(std::string_view target);

// An upstream proxy taken from the environment.
struct ProxyUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string username;  // percent-decoded user information, empty when none
  std::string password;
  bool hasUserInfo = false;
  bool secure() const { return scheme == "https"; }
};

// The tunnel upstream rule: scheme none or "http" (":80" added), "https" (":443" added); anything
// else, or text that does not parse as a URL, means no upstream. User information is never sent.
std::optional<ProxyUrl> parseTunnelUpstream(std::string_view value);

// The HTTP client's rule for HTTP_PROXY/HTTPS_PROXY values: text without a scheme is taken as
// "http://" + text. Schemes other than http and https are an error.
common::Result<ProxyUrl> parseClientProxy(std::string_view value);

// NO_PROXY: comma-separated entries of "*", domain names (with or without a leading "." or "*."),
// IP addresses, CIDR ranges, each optionally with ":port".
class NoProxy {
 public:
  explicit NoProxy(std::string_view value);
  // True when host:port must be reached directly. Loopback targets always are.
  bool excludes(std::string_view host, std::string_view port) const;

 private:
  struct Entry {
    enum class Kind { Domain, Ip, Cidr } kind;
    std::string text;        // domain with a leading ".", or the address text
    bool matchHost = false;  // the bare domain itself matches as well
    std::string port;        // empty: any port
    unsigned char addr[16] = {};
    int family = 0;
    int prefix = 0;
  };
  bool all_ = false;
  std::vector<Entry> entries_;
};

bool isLoopbackHost(std::string_view host);

// Request headers that describe the client's hop and never go to the server.
bool isHopRequestHeader(std::string_view name);

// "[007] WARN: text\n": the counter modulo 256 with three digits.
std::string formatLogLine(uint64_t counter, std::string_view kind, std::string_view text);

}  // namespace forwardproxy
