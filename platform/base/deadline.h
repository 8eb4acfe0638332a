// Deadline: the moment by which a request must be answered, or none.
//
// One value is passed down a request's call chain (never kept in a global):
// the scrape, the pool and every blocking wait consult it, so that a request
// that carries a deadline ends by then whatever the node does. A Deadline is
// a plain value; copies are independent and safe to read from any thread.
//
//   Deadline d = Deadline::After(std::chrono::seconds(5));
//   if (d.expired()) return Error("deadline exceeded");
//   poll(fd, ..., d.PollTimeoutMs());
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: every wait may last as long as it takes.
  Deadline() = default;
  static Deadline None() { return Deadline(); }
  static Deadline At(Clock::time_point when) { return Deadline(when); }
  // A duration of zero or less gives a deadline that has already passed.
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }

  bool is_set() const { return set_; }
  Clock::time_point when() const { return when_; }
  bool expired() const { return set_ && Clock::now() >= when_; }

  // Time left, never negative; Clock::duration::max() without a deadline.
  Clock::duration remaining() const {
    if (!set_) return Clock::duration::max();
    return std::max(when_ - Clock::now(), Clock::duration::zero());
  }

  // Milliseconds left for poll(2) and friends: -1 without a deadline, else
  // the time left rounded up, so that a wait never ends before the deadline.
  int PollTimeoutMs() const {
    if (!set_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
    return static_cast<int>(std::min<long long>(left, INT_MAX));
  }

  // The earlier of two deadlines; an unset one never wins.
  Deadline Earlier(const Deadline& other) const {
    if (!set_) return other;
    if (!other.set_) return *this;
    return when_ <= other.when_ ? *this : other;
  }

 private:
  explicit Deadline(Clock::time_point when) : set_(true), when_(when) {}

  bool set_ = false;
  Clock::time_point when_{};
};

}  // namespace platform
