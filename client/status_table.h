#pragma once
// The human-readable form of a session's /info answer.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace client {

// `readiness` is "ready" or "not ready: <reason>". Missing or mistyped fields show as "-".
std::string statusTable(const nlohmann::json& info, const std::string& readiness);

// The first line of `text` without its line end.
std::string_view trimmedLine(std::string_view text);

}  // namespace client
