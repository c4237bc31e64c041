#pragma once
// Reading the routing facts out of a client's first chunk: plain text functions, no I/O, so tests
// and fuzzers can feed them any bytes.
#include <optional>
#include <string>
#include <string_view>

namespace pac {

// The host of the first "Host:" anywhere in the chunk, without port; "" (and a verbose WARNING)
// when there is none.
std::string getHostFromRequest(std::string_view request);

// The chunk up to its first line feed; a carriage return before it stays.
std::string_view firstLine(std::string_view request);

struct Target {
  std::string host;
  std::string port;
  // host:port, or [host]:port when the host holds a colon.
  std::string address() const;
};

// The second space-separated word of a CONNECT line, port 443 by default; none without a word.
std::optional<Target> connectTarget(std::string_view line);

// The first line beginning with "Host:", port 80 by default; none without such a line.
std::optional<Target> hostLineTarget(std::string_view request);

// The authority of an absolute-form request line ("GET http://host:port/path HTTP/1.1"), without
// user information; port 80 by default (443 for https); none for any other form. An upstream
// proxy goes by this rather than by the Host line.
std::optional<Target> requestLineTarget(std::string_view line);

}  // namespace pac
