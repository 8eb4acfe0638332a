#include "platform/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/log/fields.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// Holds the jobs that wait on it until opened.
class Gate {
 public:
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void Pass() {
    MutexLock lock(&mu_);
    cv_.Wait(&mu_, [this] {
      mu_.AssertHeld();
      return open_;
    });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(WorkerPoolTest, KeptThreadsStartAtOnceAndTheOthersEndWhenIdle) {
  WorkerPool pool({"pool-test", 3, 1, milliseconds(50)});
  EXPECT_EQ(pool.Threads(), 1u) << "the kept thread is there before any job";
  Gate gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      ++running;
      gate.Pass();
    });
  }
  EXPECT_TRUE(test_support::WaitUntil([&] { return running == 3; }, milliseconds(2000)));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  EXPECT_TRUE(test_support::WaitUntil([&] { return pool.Threads() == 1; }, milliseconds(2000)))
      << pool.Threads() << " threads";
  // The one kept still serves, and so do new ones started after the others ended.
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.Submit([&] { ++done; });
  EXPECT_TRUE(test_support::WaitUntil([&] { return done == 3; }, milliseconds(2000)));
}

TEST(WorkerPoolTest, JobsBeyondTheBoundWaitInOrderWithTheirSubmittersFields) {
  WorkerPool pool({"pool-test", 1, 0, milliseconds(0)});
  Gate gate;
  pool.Submit([&gate] { gate.Pass(); });
  std::mutex mu;
  std::vector<log::Fields> seen;
  for (const char* target : {"a", "b", "c"}) {
    const log::ScopedFields scope(log::Fields{{"target", target}});
    pool.Submit([&] {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(log::CurrentFields());
    });
  }
  EXPECT_EQ(pool.Threads(), 1u) << "the bound holds while every thread is busy";
  gate.Open();
  pool.Stop();  // runs what is queued first
  const std::vector<log::Fields> want = {{{"target", "a"}}, {{"target", "b"}}, {{"target", "c"}}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(log::CurrentFields().empty());
}

}  // namespace
}  // namespace platform
