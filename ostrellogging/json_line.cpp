// The JSON form of a record. The encoder is the JSON library's; what it leaves raw but a terminal
// or a line-based reader would still act on is escaped after it.
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ostrellogging/record.h"

namespace ostrellogging {
namespace {

// RFC 3339 in UTC with milliseconds: 2006-01-02T15:04:05.000Z.
std::string utcTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto sinceEpoch = tp.time_since_epoch();
  const auto secondsPart = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - secondsPart).count();
  const time_t whole = static_cast<time_t>(secondsPart.count());
  struct tm utc {};
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

// The library escapes what JSON requires (quotes, backslash, C0 controls) and writes bytes that are
// not UTF-8 as U+FFFD, so its output is valid UTF-8. It leaves DEL, the C1 controls (U+0080..U+009F:
// U+009B is CSI to a terminal) and U+2028/U+2029 (line breaks to some readers) as they are: those
// become \u escapes too, which decode to the same text. In valid UTF-8 0xC2 and 0xE2 only ever lead
// a character, so the patterns below cannot match inside another one.
std::string escapeRest(const std::string& encoded) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(encoded[k]); };
    if (byte(i) == 0x7f) {
      out += "\\u007f";
    } else if (byte(i) == 0xc2 && i + 1 < encoded.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
      out += "\\u00";
      out += kHex[byte(i + 1) >> 4];
      out += kHex[byte(i + 1) & 0xf];
      ++i;
    } else if (byte(i) == 0xe2 && i + 2 < encoded.size() && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
      out += byte(i + 2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

}  // namespace

std::string formatJsonLine(const Record& r) {
  // A line feed that ends a message only lays out the text line (an empty line after it).
  std::string_view message = r.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  nlohmann::ordered_json line;
  line["time"] = utcTime(r.time);
  line["level"] = levelFullName(r.level);
  line["seq"] = r.id;
  line["msg"] = message;
  if (!r.fields.channel.empty()) line["channel"] = r.fields.channel;
  if (!r.fields.tunnelId.empty()) line["tunnelId"] = r.fields.tunnelId;
  if (!r.fields.error.empty()) line["error"] = r.fields.error;
  std::string out = escapeRest(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

}  // namespace ostrellogging
