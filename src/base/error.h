#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace base {

// An error value returned to the caller. A default-constructed Error means success.
// The message is the full text the system shows; wrapping prefixes context the way
// "context: %w" does. An optional system error code survives wrapping so callers can
// still recognise, for example, a refused connection.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code cause = {})
      : message_(std::move(message)), cause_(cause), set_(true) {}

  explicit operator bool() const noexcept { return set_; }
  const std::string& message() const noexcept { return message_; }
  std::error_code cause() const noexcept { return cause_; }

  // Returns "<context><message>"; context carries its own separator, e.g. "Failed to x: ".
  Error Wrap(std::string_view context) const {
    if (!set_)
      return {};
    return Error(std::string(context) + message_, cause_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  std::error_code cause_;
  bool set_ = false;
};

// Builds an error from a fmt format string: Errorf("invalid connector type '{}'", type).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error from a system error code, with the code's own text as the message.
inline Error FromErrorCode(std::error_code ec) {
  if (!ec)
    return {};
  return Error(ec.message(), ec);
}

}  // namespace base
