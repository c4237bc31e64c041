#pragma once
// Fixed settings chosen at build time.
#include <string>
#include <string_view>

namespace client {

inline constexpr std::string_view kExampleCloud = "mycloud";

// The service host suffix (begins with a dot). DAROROD_SERVICE_SUFFIX, when set, replaces the
// built-in value so the client can be pointed at a private or test service.
std::string serviceHostSuffix();
// The node host pattern shown in the doctor's allow-list hint.
std::string nodeHostPattern();

}  // namespace client
