#include "ostrellogging/record.h"

#include <fmt/format.h>

#include <ctime>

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

}  // namespace

std::string formatConsoleLine(const Record& r) {
  std::string line;
  line.reserve(48 + r.message.size());
  line += levelColor(r.level);
  appendHead(line, r);
  line += kColorReset;
  line += ' ';
  line += r.message;
  line += '\n';
  return line;
}

std::string formatFileLine(const Record& r) {
  std::string line;
  line.reserve(40 + r.message.size());
  appendHead(line, r);
  line += ' ';
  line += r.message;
  line += '\n';
  return line;
}

}  // namespace ostrellogging
