#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required). Decoding skips CR and LF, like the
// encoders the service and the handoff use, and reports how far it got before a fault.
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

std::string base64Encode(std::string_view bytes);

struct Base64Decoded {
  std::string bytes;  // every complete group decoded before the first fault
  Error error;        // empty when the whole text decoded
};
Base64Decoded base64Decode(std::string_view text);

}  // namespace common
