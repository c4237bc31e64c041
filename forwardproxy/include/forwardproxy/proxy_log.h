#pragma once
// The forward proxy's own log lines: "[NNN] INFO: ..." only in verbose mode, "[NNN] WARN: ..."
// whenever a sink is set. Without a sink nothing is formatted at all.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "forwardproxy/rules.h"

namespace forwardproxy {

// Receives one whole line, ending with a line feed.
using LogSink = std::function<void(const std::string& line)>;

class ProxyLog {
 public:
  ProxyLog(bool verbose, LogSink sink) : verbose_(verbose), sink_(std::move(sink)) {}

  // Whether info lines are written: callers skip preparing their arguments otherwise.
  bool verbose() const { return verbose_ && sink_ != nullptr; }

  template <typename... Args>
  void info(uint64_t counter, fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose_ && sink_)
      sink_(formatLogLine(counter, "INFO", fmt::format(format, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  void warn(uint64_t counter, fmt::format_string<Args...> format, Args&&... args) const {
    if (sink_) sink_(formatLogLine(counter, "WARN", fmt::format(format, std::forward<Args>(args)...)));
  }

 private:
  bool verbose_;
  LogSink sink_;
};

}  // namespace forwardproxy
