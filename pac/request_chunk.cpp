/*
 * Pulls the host to decide on, and the target to dial or check, out of a client's first chunk by
 * plain text search, keeping no state between calls. firstLine() supplies the line that
 * connectTarget() and requestLineTarget() split into words, while hostLineTarget() walks the whole
 * chunk. All three build their result with splitTarget(), so brackets and default ports are
 * treated alike.
 */
#include "pac/request_chunk.h"

#include "common/strings.h"
#include "ostrellogging/ostrellogging.h"

namespace pac {
namespace {

// The address inside a leading "[...]", when the text starts with one.
std::optional<std::string_view> bracketed(std::string_view text) {
  if (text.empty() || text[0] != '[') return std::nullopt;
  size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(1, close - 1);
}

// "host" or "host:port[:ignored...]"; only the first two pieces count. An IPv6 literal comes in
// brackets ("[::1]" or "[::1]:port"): its colons belong to the address.
Target splitTarget(std::string_view text, std::string_view defaultPort) {
  if (auto v6 = bracketed(text)) {
    // The 2 stands for the brackets: "[::1]:8080" yields "::1", and skipping 3 + 2 characters
    // leaves ":8080".
    std::string_view rest = text.substr(v6->size() + 2);
    if (rest.empty()) return {std::string(*v6), std::string(defaultPort)};
    if (rest[0] == ':') {
      rest.remove_prefix(1);
      return {std::string(*v6), std::string(rest.substr(0, rest.find(':')))};
    }
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), std::string(defaultPort)};
  std::string_view rest = text.substr(colon + 1);
  return {std::string(text.substr(0, colon)), std::string(rest.substr(0, rest.find(':')))};
}

}  // namespace

// handleProxy() compares these strings to tell whether the request line and the Host line name
// different targets.
std::string Target::address() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string getHostFromRequest(std::string_view request) {
  size_t at = request.find("Host:");
  if (at == std::string_view::npos) {
    ostrellogging::LogVerboseWarning("Host header not found. Request: " + std::string(request.substr(0, 50)) +
                                     "...");
    return "";
  }
  std::string_view value = request.substr(at + 5);
  // Without a CRLF the value runs to the end of the chunk. A lone line feed stays in the host
  // here, whereas hostLineTarget() ends the line at it.
  value = common::trimSpace(value.substr(0, value.find("\r\n")));
  // The PAC script is asked about the bare address, as browsers ask: "::1", not "[::1]".
  if (auto v6 = bracketed(value)) return std::string(*v6);
  return std::string(value.substr(0, value.find(':')));
}

std::string_view firstLine(std::string_view request) {
  // With no line feed the whole chunk is the line. The view points into the caller's bytes, which
  // must outlive it.
  return request.substr(0, request.find('\n'));
}

std::optional<Target> connectTarget(std::string_view line) {
  auto words = common::split(line, " ");
  if (words.size() < 2) return std::nullopt;
  return splitTarget(words[1], "443");
}

std::optional<Target> hostLineTarget(std::string_view request) {
  for (const auto& line : common::split(request, "\n")) {
    if (common::startsWith(line, "Host:"))
      return splitTarget(common::trimSpace(std::string_view(line).substr(5)), "80");
  }
  return std::nullopt;
}

std::optional<Target> requestLineTarget(std::string_view line) {
  auto words = common::split(line, " ");
  if (words.size() < 2) return std::nullopt;
  std::string_view url = words[1];
  std::string_view port;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && common::equalFold(url.substr(0, scheme.size()), scheme)) {
      port = scheme.size() == 7 ? "80" : "443";
      url.remove_prefix(scheme.size());
      break;
    }
  }
  if (port.empty()) return std::nullopt;
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return splitTarget(authority, port);
}

}  // namespace pac
