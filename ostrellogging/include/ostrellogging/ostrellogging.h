#pragma once
// Program-wide logging set-up: the one logger `_log`, the verbose switch and the verbose-only
// family of functions, which do no work at all (no formatting, no sequence number) when off.
#include <atomic>
#include <string>

#include "ostrellogging/logger.h"

namespace ostrellogging {

// The program logger, module "OstrelLogger".
inline Logger _log{"OstrelLogger"};
inline std::atomic<bool> _verbose{false};

inline bool verbose() {
  return _verbose.load(std::memory_order_relaxed);
}

// How every output writes its lines: the text formats of the console and the file, or JSON lines.
enum class LogFormat { Text, Json };

// Installs the console output and, with a path, the log file output (truncated; a new file is 0600).
void InitLogger(const std::string& logPath, bool verboseOn, LogFormat format = LogFormat::Text);

// Opens the log file again under its name (after logrotate moved it away); nothing without a log
// file. Safe while other threads log: each line lands whole in the old file or in the new one.
common::Error ReopenLogFile();

template <typename... Args>
void LogVerboseDebug(const Args&... args) {
  if (verbose()) _log.Debug(args...);
}
template <typename... Args>
void LogVerboseInfo(const Args&... args) {
  if (verbose()) _log.Info(args...);
}
template <typename... Args>
void LogVerboseNotice(const Args&... args) {
  if (verbose()) _log.Notice(args...);
}
template <typename... Args>
void LogVerboseNoticef(fmt::format_string<Args...> format, Args&&... args) {
  if (verbose()) _log.Noticef(format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogVerboseWarning(const Args&... args) {
  if (verbose()) _log.Warning(args...);
}
template <typename... Args>
void LogVerboseError(const Args&... args) {
  if (verbose()) _log.Error(args...);
}
template <typename... Args>
void LogVerboseErrorf(fmt::format_string<Args...> format, Args&&... args) {
  if (verbose()) _log.Errorf(format, std::forward<Args>(args)...);
}

}  // namespace ostrellogging
