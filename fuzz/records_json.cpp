// The start response and the session status as the service sends them: decoding must never crash,
// and a decoded record must survive its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "components/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto tunnel = components::FromJson(body);
  if (tunnel.ok()) {
    for (const auto& t : tunnel->GetTunnels()) {
      (void)t.GetSshKey();
      (void)t.GetKeyCert();
      (void)t.GetRootCa();
      (void)t.GetChannels();
    }
    auto encoded = tunnel->ToJsonString();
    if (encoded.ok()) {
      auto again = components::FromJson(*encoded);
      if (!again.ok() || !(*again == *tunnel)) __builtin_trap();
    }
  }

  auto status = components::SessionStatusFromJson(body);
  if (status.ok()) {
    (void)status->ToJSON();
    (void)status->Clone().ToJSON();
  }
  return 0;
}
