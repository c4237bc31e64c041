/*
 * Escapes a text byte by byte, backslashes too, so that an escape in the output cannot be mistaken
 * for the node's own characters.
 */
#include "printable_text.h"

#include <fmt/format.h>

namespace ssh {

std::string printableText(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

}  // namespace ssh
