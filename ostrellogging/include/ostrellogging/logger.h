#pragma once
// The program logger. A plain call joins its arguments with single blanks in their default text
// form; a formatted call ("...f") applies a {fmt} format. Every call writes at its level: there is
// no threshold. Fatal calls write at CRITICAL and end the process with status 1; a fatal line is the
// last line the logger writes.
#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ostrellogging/backend.h"

namespace ostrellogging {

// A field given among a call's arguments: it sets that field of the record and adds nothing to
// the message, which reads as it did without it. A common::Error argument needs none: it is part of
// the message as before and also becomes the record's `error` field.
struct Field {
  enum class Kind { Channel, TunnelId, Error } kind;
  std::string value;
};
inline Field channelField(std::string name) {
  return {Field::Kind::Channel, std::move(name)};
}
inline Field tunnelIdField(std::string id) {
  return {Field::Kind::TunnelId, std::move(id)};
}
// For an error the message shows as text rather than as a common::Error.
inline Field errorField(std::string text) {
  return {Field::Kind::Error, std::move(text)};
}

namespace detail {
template <typename T>
inline constexpr bool kIsField = std::is_same_v<std::decay_t<T>, Field>;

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
  auto add = [&](const auto& value) {
    if constexpr (!kIsField<decltype(value)>) {
      if (!first) out += ' ';
      first = false;
      appendPlain(out, value);
    }
  };
  (add(args), ...);
  return out;
}

// The first value given for a field wins; an empty error (success) sets none.
inline void collectField(Fields& fields, const Field& field) {
  std::string& slot = field.kind == Field::Kind::Channel    ? fields.channel
                      : field.kind == Field::Kind::TunnelId ? fields.tunnelId
                                                            : fields.error;
  if (slot.empty()) slot = field.value;
}
inline void collectField(Fields& fields, const common::Error& error) {
  if (error && fields.error.empty()) fields.error = error.message();
}
template <typename T>
void collectField(Fields&, const T&) {}

template <typename... Args>
Fields fieldsOf(const Args&... args) {
  Fields fields;
  (collectField(fields, args), ...);
  return fields;
}
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string module);

  const std::string& module() const { return module_; }

  // Replaces the outputs; records go to each in order.
  void setBackends(std::vector<std::shared_ptr<Backend>> backends);

  void log(Level level, std::string message, Fields fields = {});

  // Plain calls take Field arguments anywhere; formatted calls take fields first, if any.
#define OSTREL_LEVEL_CALLS(Name, LevelValue)                                                             \
  template <typename... Args>                                                                            \
  void Name(const Args&... args) {                                                                       \
    log(LevelValue, detail::joinPlain(args...), detail::fieldsOf(args...));                              \
  }                                                                                                      \
  template <typename... Args>                                                                            \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) {                                     \
    Fields fields = detail::fieldsOf(args...);                                                           \
    log(LevelValue, fmt::format(format, std::forward<Args>(args)...), std::move(fields));                \
  }                                                                                                      \
  template <typename... Args>                                                                            \
  void Name##f(std::initializer_list<Field> given, fmt::format_string<Args...> format, Args&&... args) { \
    Fields fields;                                                                                       \
    for (const Field& field : given) detail::collectField(fields, field);                                \
    (detail::collectField(fields, args), ...);                                                           \
    log(LevelValue, fmt::format(format, std::forward<Args>(args)...), std::move(fields));                \
  }
  OSTREL_LEVEL_CALLS(Critical, Level::Critical)
  OSTREL_LEVEL_CALLS(Error, Level::Error)
  OSTREL_LEVEL_CALLS(Warning, Level::Warning)
  OSTREL_LEVEL_CALLS(Notice, Level::Notice)
  OSTREL_LEVEL_CALLS(Info, Level::Info)
  OSTREL_LEVEL_CALLS(Debug, Level::Debug)
#undef OSTREL_LEVEL_CALLS

  // The fatal calls: the exit hook's last words, then the record at CRITICAL as the process's last
  // line, then the end of the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) {
    writeFatal(detail::joinPlain(args...), detail::fieldsOf(args...));
    exitProcess(1);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fields fields = detail::fieldsOf(args...);
    writeFatal(fmt::format(format, std::forward<Args>(args)...), std::move(fields));
    exitProcess(1);
  }
  // A fatal line where the process ends elsewhere (the session's own end, handed to the entry point
  // as an exit status): the same last words and last line, without ending the process here.
  template <typename... Args>
  void FatalLine(const Args&... args) {
    writeFatal(detail::joinPlain(args...), detail::fieldsOf(args...));
  }

  [[noreturn]] static void exitProcess(int status);
  // Runs once, first thing in exitProcess or a fatal call (a session's last words: summary, ready
  // file). Only the first of them runs it; an exit from inside the hook ends the process without it.
  static void setExitHook(void (*hook)(int status));

 private:
  // Runs the exit hook, writes `message` at CRITICAL and drops every record after it.
  void writeFatal(std::string message, Fields fields);
  void write(Level level, std::string message, Fields fields);

  std::string module_;
  // Numbering, time stamp and writing happen under one lock, so every output holds its records in
  // the order of their numbers (a log file reopened after rotation goes on right after the last
  // line of the old one).
  std::mutex orderMutex_;
  uint64_t sequence_ = 0;
  // Once `sealed_` is set no record starts any more, and the fatal line waits for the records
  // already being written (`writing_`) before it goes out, so it stays the last from every thread.
  // Counters rather than a reader-writer lock: busy loggers must not keep the fatal line waiting.
  std::atomic<bool> sealed_{false};
  std::atomic<int> writing_{0};
  std::mutex backendsMutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<Backend>>> backends_;
};

}  // namespace ostrellogging
