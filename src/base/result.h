#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

// A value or an error. Result<T> r = Error("..."); if (!r) return r.error();
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(std::get<Error>(state_));
  }

  bool ok() const noexcept { return std::holds_alternative<T>(state_); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; a default (success) Error when the result holds a value.
  Error error() const { return ok() ? Error{} : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace base
