#include "pac_fail.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "common/strings.h"
#include "ostrellogging/logger.h"

namespace proxydetect {

std::string pacFailureStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void exitWithPacFailure(const std::string& message) {
  // The message may carry a script's or a server's text: escaped like every log line.
  std::string line = pacFailureStamp() + common::escapeControl(message) + "\n";
  // One write, so the line stays whole even when another thread writes to standard error.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  ostrellogging::Logger::exitProcess(1);
}

}  // namespace proxydetect
