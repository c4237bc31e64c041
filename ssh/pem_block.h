#pragma once
// The first PEM block of a text: its type label, its header lines and the whole armoured block.
#include <optional>
#include <string>
#include <string_view>

namespace ssh {

struct PemBlock {
  std::string type;        // e.g. "RSA PRIVATE KEY"
  bool encrypted = false;  // a "Proc-Type: 4,ENCRYPTED" header
  std::string text;        // from "-----BEGIN" to the end of the matching "-----END ...-----" line
};

std::optional<PemBlock> firstPemBlock(std::string_view text);

}  // namespace ssh
