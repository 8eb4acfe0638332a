// Waiting in tests for a condition rather than for a guessed time: a guess
// that fits an idle machine is too short on a loaded one, and a guess long
// enough for a loaded one slows every run.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` every `poll` until it holds or `bound` has passed; true
// when it held. It is asked once more at the bound, so that a thread woken
// late on a busy machine still sees the state it waited for. A test that
// checks something stays false for a while writes
// EXPECT_FALSE(WaitUntil(condition, window)).
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return static_cast<bool>(condition());
}

}  // namespace test_support
