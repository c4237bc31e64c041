#pragma once
// Errors travel across module boundaries as values: an Error is either empty (success) or carries
// the message text that callers log or return further up.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // True when this value holds an error (like a non-nil error).
  explicit operator bool() const { return message_.has_value(); }
  bool ok() const { return !message_.has_value(); }
  const std::string& message() const {
    static const std::string kNone;
    return message_ ? *message_ : kNone;
  }
  // Text form used by log lines: "<nil>" for no error.
  std::string text() const { return message_ ? *message_ : std::string("<nil>"); }

  // A time-out error reports itself as such (dial deadlines, probe limits).
  bool timeout() const { return timeout_; }
  Error& markTimeout() {
    timeout_ = true;
    return *this;
  }
  // A refusal by a policy (a destination the lab may not reach), not a failure to get there.
  bool refused() const { return refused_; }
  Error& markRefused() {
    refused_ = true;
    return *this;
  }

 private:
  std::optional<std::string> message_;
  bool timeout_ = false;
  bool refused_ = false;
};

inline Error makeError(std::string message) {
  return Error(std::move(message));
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error; the error is never empty when there is no value.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {
    if (!std::get<Error>(state_)) std::get<Error>(state_) = Error("unknown error");
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const common::Error& e, Context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
