#include "ostrellogging/record.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

#include "common/strings.h"

namespace ostrellogging {
namespace {

// Local wall-clock time as 15:04:05.000.
void appendTime(std::string& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto sinceEpoch = tp.time_since_epoch();
  const time_t seconds = static_cast<time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
  const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
  struct tm local {};
  localtime_r(&seconds, &local);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min,
                 local.tm_sec, millis);
}

void appendHead(std::string& out, const Record& r) {
  appendTime(out, r.time);
  out += ' ';
  out += levelName(r.level);
  fmt::format_to(std::back_inserter(out), " {:03x} >", r.id);
}

// The message as one line: control characters in it (from a peer's Host value, a service's answer,
// an error text) are escaped, so no remote party can forge a line or drive the terminal. A line feed
// at the very end is our own (some messages end with one: an empty line follows) and stays as it is.
void appendMessage(std::string& out, std::string_view message) {
  const bool endsWithLineFeed = !message.empty() && message.back() == '\n';
  if (endsWithLineFeed) message.remove_suffix(1);
  out += common::escapeControl(message);
  if (endsWithLineFeed) out += '\n';
}

}  // namespace

std::string formatConsoleLine(const Record& r) {
  std::string line;
  line.reserve(48 + r.message.size());
  line += levelColor(r.level);
  appendHead(line, r);
  line += kColorReset;
  line += ' ';
  appendMessage(line, r.message);
  line += '\n';
  return line;
}

std::string formatFileLine(const Record& r) {
  std::string line;
  line.reserve(40 + r.message.size());
  appendHead(line, r);
  line += ' ';
  appendMessage(line, r.message);
  line += '\n';
  return line;
}

}  // namespace ostrellogging
