#include "identification.h"

#include <algorithm>
#include <string_view>

#include "printable_text.h"

namespace ssh {

common::Result<std::optional<std::string>> IdentificationReader::read(ByteView input, std::size_t& consumed) {
  consumed = 0;
  while (true) {
    const ByteView rest = input.subspan(consumed);
    const auto window = rest.first(std::min(rest.size(), kMaxIdentificationLine));
    const auto newline = std::find(window.begin(), window.end(), uint8_t{'\n'});
    if (newline == window.end()) {
      if (rest.size() >= kMaxIdentificationLine)
        return common::errorf("the node's identification line is longer than {} bytes",
                              kMaxIdentificationLine);
      return std::optional<std::string>();
    }
    std::string_view line = asText(ByteView(window.begin(), newline));
    consumed += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) == "SSH-") {
      if (line.substr(0, 8) != "SSH-2.0-" && line.substr(0, 9) != "SSH-1.99-") {
        return common::errorf("the node does not speak SSH 2.0: \"{}\"", printableText(line, 80));
      }
      if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c == 0x7f; }))
        return common::errorf("the node's SSH version line holds control characters: \"{}\"",
                              printableText(line, 80));
      return std::optional<std::string>(std::string(line));
    }
    if (++linesBefore_ > kMaxLinesBeforeVersion)
      return common::errorf(
          "the node sent more than {} lines before its SSH version; it may not be an SSH server",
          kMaxLinesBeforeVersion);
  }
}

}  // namespace ssh
