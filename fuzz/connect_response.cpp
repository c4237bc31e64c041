// The CONNECT dialer's reading of the proxy's answer head. A head found complete must be found so
// again, with the same status, from exactly its own bytes (the dialer may see it in pieces).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tlstunnel/http_connect_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = tlstunnel::parseResponseHead(bytes);
  if (parsed.state != tlstunnel::HeadState::Complete) return 0;
  const auto& head = parsed.head;
  if (head.headLength == 0 || head.headLength > bytes.size()) __builtin_trap();
  (void)tlstunnel::responseBodyLength(head);
  (void)head.values("Content-Length");
  (void)head.value("proxy-authenticate");

  auto exact = tlstunnel::parseResponseHead(bytes.substr(0, head.headLength));
  if (exact.state != tlstunnel::HeadState::Complete || exact.head.statusCode != head.statusCode ||
      exact.head.headLength != head.headLength) {
    __builtin_trap();
  }
  return 0;
}
