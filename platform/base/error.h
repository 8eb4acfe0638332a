// Error and Result: the status values that every module returns instead of
// throwing. No exception crosses a module interface.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an Error is, for code that must react to the kind
// rather than the text (a deadline is not a node failure). Most errors are
// kUnknown: the message is what matters to an operator. A code is added when
// some caller acts on it, not before.
enum class ErrorCode : unsigned char {
  kOk = 0,
  kUnknown,
  kDeadlineExceeded,  // the request's deadline passed
  kCancelled,         // the work was called off (the client left, a shutdown)
};

// An Error is either empty (success) or carries a message and a code. The
// message is what an operator reads, so it says what failed; it never holds
// a password.
//
//   Error err = pool->Ping(deadline);
//   if (IsDeadlineExceeded(err)) ...
//   return err.Wrap("cannot reach the node: ");   // the code stays
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : code_(ErrorCode::kUnknown), message_(std::move(message)) {}
  // REQUIRES: code != ErrorCode::kOk.
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {
    assert(code != ErrorCode::kOk);
  }

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // The same error with `prefix` before its message; a success stays a
  // success.
  Error Wrap(const std::string& prefix) const {
    if (ok()) return *this;
    return Error(code_, prefix + message_);
  }

 private:
  ErrorCode code_ = ErrorCode::kOk;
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

// True for the error of work that ended at its Deadline (code
// kDeadlineExceeded, kept by Wrap), however it was wrapped.
inline bool IsDeadlineExceeded(const Error& err) { return err.code() == ErrorCode::kDeadlineExceeded; }

// True for the error of work that ended because its Canceller fired (code
// kCancelled, kept by Wrap). A canceller may be fired for a deadline too (a
// request's, by the server): a caller that only cares that the work was cut
// short asks both.
inline bool IsCancelled(const Error& err) { return err.code() == ErrorCode::kCancelled; }

}  // namespace platform
