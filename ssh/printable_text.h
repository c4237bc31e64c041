#pragma once
#include <string>
#include <string_view>

namespace ssh {

// The node's text as it may appear in an error or a log line: bytes outside printable ASCII
// escaped (\xNN), cut to `limit` characters with "..." after.
std::string printableText(std::string_view text, std::size_t limit = 200);

}  // namespace ssh
