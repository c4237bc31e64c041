#pragma once
// Small text helpers with the exact semantics the protocol rules rely on.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
// Splits at every occurrence of sep; "" gives one empty piece, like a plain split with no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool startsWith(std::string_view s, std::string_view prefix);
// ASCII letters compared regardless of case (header names, JSON keys).
bool equalFold(std::string_view a, std::string_view b);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port" or "[v6]:port" into its parts; errors like a strict host/port splitter.
Result<HostPort> splitHostPort(std::string_view hostport);
// host + ":" + port, with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Decimal port text (0..65535) to a number; errors for other text.
Result<int> parsePort(std::string_view text);

}  // namespace common
