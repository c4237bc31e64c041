// The handoff text the background copy starts from, on the decode path Deserialize takes (base64,
// connector JSON, error text cut before logging) without the process-wide instance or the exit.
// The input is also fed to the JSON decoder directly, so the fuzzer need not learn base64 first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "serviceconnector/handoff.h"
#include "serviceconnector/package_state.h"

namespace {

void decode(std::string_view json) {
  serviceconnector::ServiceConnector connector;
  if (common::Error e = serviceconnector::decodeConnector(json, connector)) {
    (void)serviceconnector::detail::withoutInputQuote(e.message());
    return;
  }
  // What was decoded must encode to a text that decodes to the same encoding.
  std::string encoded = serviceconnector::encodeConnector(connector);
  serviceconnector::ServiceConnector again;
  if (serviceconnector::decodeConnector(encoded, again)) __builtin_trap();
  if (serviceconnector::encodeConnector(again) != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::Base64Decoded decoded = common::base64Decode(text);
  if (decoded.error) {
    (void)serviceconnector::detail::withoutInputQuote(decoded.error.message());
  } else {
    decode(decoded.bytes);
  }
  decode(text);
  return 0;
}
