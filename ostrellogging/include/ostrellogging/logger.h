#pragma once
// The program logger. A plain call joins its arguments with single blanks in their default text
// form; a formatted call ("...f") applies a {fmt} format. Every call writes at its level: there is
// no threshold. Fatal calls write at CRITICAL and end the process with status 1.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ostrellogging/backend.h"

namespace ostrellogging {

namespace detail {
template <typename T>
void appendPlain(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}
template <typename... Args>
std::string joinPlain(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : void(out += ' '), appendPlain(out, args)), ...);
  return out;
}
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string module);

  const std::string& module() const { return module_; }

  // Replaces the outputs; records go to each in order.
  void setBackends(std::vector<std::shared_ptr<Backend>> backends);

  void log(Level level, std::string message);

#define OSTREL_LEVEL_CALLS(Name, LevelValue)                           \
  template <typename... Args>                                          \
  void Name(const Args&... args) {                                     \
    log(LevelValue, detail::joinPlain(args...));                       \
  }                                                                    \
  template <typename... Args>                                          \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) {   \
    log(LevelValue, fmt::format(format, std::forward<Args>(args)...)); \
  }
  OSTREL_LEVEL_CALLS(Critical, Level::Critical)
  OSTREL_LEVEL_CALLS(Error, Level::Error)
  OSTREL_LEVEL_CALLS(Warning, Level::Warning)
  OSTREL_LEVEL_CALLS(Notice, Level::Notice)
  OSTREL_LEVEL_CALLS(Info, Level::Info)
  OSTREL_LEVEL_CALLS(Debug, Level::Debug)
#undef OSTREL_LEVEL_CALLS

  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) {
    log(Level::Critical, detail::joinPlain(args...));
    exitProcess(1);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Critical, fmt::format(format, std::forward<Args>(args)...));
    exitProcess(1);
  }

  [[noreturn]] static void exitProcess(int status);
  // Runs once, first thing in exitProcess (a session's last words: summary, ready file). Only the
  // first exit runs it; an exit from inside the hook ends the process without it.
  static void setExitHook(void (*hook)(int status));

 private:
  std::string module_;
  std::atomic<uint64_t> sequence_{0};
  std::mutex backendsMutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<Backend>>> backends_;
};

}  // namespace ostrellogging
