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

// Text from outside (a peer's Host value, a service's answer, an error text) made safe for one log
// line on a terminal: C0 controls and DEL become \r, \n, \t or \xNN, C1 controls written as
// UTF-8 (U+0080..U+009F) become \u0080..\u009f, and every byte that is not part of valid UTF-8
// becomes \xNN (a raw 0x9B is CSI to an 8-bit terminal). Valid UTF-8 and the backslash itself pass
// unchanged, so a text that needs nothing is returned as it was.
std::string escapeControl(std::string_view text);

// Decimal port text (0..65535) to a number; errors for other text.
Result<int> parsePort(std::string_view text);

}  // namespace common
