#include "status_table.h"

#include <fmt/format.h>

namespace client {
namespace {

std::string field(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "-";
  const auto& v = object[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return "-";
}

}  // namespace

std::string_view trimmedLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

std::string statusTable(const nlohmann::json& info, const std::string& readiness) {
  std::string out;
  const auto proxy = info.is_object() && info.contains("proxy") ? info["proxy"] : nlohmann::json();
  out += fmt::format("{:<10} {}\n", "Tunnel ID", field(info, "tunnelId"));
  out += fmt::format("{:<10} {}\n", "State", readiness);
  out += fmt::format("{:<10} {}\n", "PID", field(info, "pid"));
  out += fmt::format("{:<10} {}\n", "Started", field(info, "startedAt"));
  out += fmt::format("{:<10} {}\n", "Service", field(info, "serviceUrl"));
  out += fmt::format("{:<10} {} {}\n", "Proxy", field(proxy, "kind"), field(proxy, "address"));
  out += fmt::format("\n{:<28} {:<10} {:<20} {:>10} {:>13} {:>14} {:>14}\n", "CHANNEL", "STATE", "SINCE",
                     "RECONNECTS", "CONNECTIONS", "BYTES TO LAB", "BYTES FROM LAB");
  const auto channels = info.is_object() && info.contains("channels") ? info["channels"] : nlohmann::json();
  if (channels.is_array()) {
    for (const auto& c : channels) {
      const auto connections =
          c.is_object() && c.contains("connections") ? c["connections"] : nlohmann::json();
      const auto bytes = c.is_object() && c.contains("bytes") ? c["bytes"] : nlohmann::json();
      out += fmt::format("{:<28} {:<10} {:<20} {:>10} {:>13} {:>14} {:>14}\n", field(c, "address"),
                         field(c, "state"), field(c, "since"), field(c, "reconnects"),
                         field(connections, "active") + "/" + field(connections, "total"),
                         field(bytes, "toLab"), field(bytes, "fromLab"));
    }
  }
  return out;
}

}  // namespace client
