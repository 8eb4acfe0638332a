// Error and Result: the status values that every module returns instead of
// throwing. No exception crosses a module interface.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// An Error is either empty (success) or carries a message. The message is
// what an operator reads, so it says what failed; it never holds a password.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // A new error whose message is `prefix` followed by this error's message.
  Error Wrap(const std::string& prefix) const { return Error(prefix + message_); }

 private:
  bool failed_ = false;
  std::string message_;
};

// Result<T> holds either a value or a failed Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace platform
