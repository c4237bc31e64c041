// PAC evaluation as a bounded script runner: a short deadline, a small heap, a fixed clock and a
// resolver that never leaves the process (names under .test resolve to loopback, all else fails).
// The input's first line is the host asked about, the rest the script.
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxydetect/pac_eval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string host(nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl));
  std::string script(nl == std::string_view::npos ? input : input.substr(nl + 1));

  proxydetect::PacEvalOptions options;
  options.timeout = std::chrono::milliseconds(200);
  options.resolverAllowance = std::chrono::milliseconds(0);
  options.memoryLimit = 8u * 1024u * 1024u;
  options.clock = [] { return std::time_t{1767225600}; };  // 2026-01-01 00:00:00 UTC
  options.resolver = [](const std::string& name, int family) -> std::vector<std::string> {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".test") != 0) return {};
    if (family == AF_INET) return {"127.0.0.1"};
    return {"127.0.0.1", "::1"};
  };
  auto result = proxydetect::evaluatePac(script, host, options);
  (void)result.text.size();
  return 0;
}
