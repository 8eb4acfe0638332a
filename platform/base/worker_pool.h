// WorkerPool: a bounded set of threads that run jobs for whoever submits
// them, so that work which blocks (on a node, on a slow client) costs no
// thread start per piece of work.
//
//   WorkerPool pool({.thread_name = "scrape-worker", .max_threads = 160, .kept_threads = 4,
//                    .idle_timeout = std::chrono::seconds(1)});
//   pool.Submit([state] { RunLane(state); });
//
// At most `max_threads` threads. `kept_threads` of them start at once and
// stay for the pool's life; the others start as jobs find no thread idle and
// end after `idle_timeout` without a job (0: they stay too). A job that finds
// every thread busy at the bound waits, in order, for the next free one, so
// a caller whose job must not wait long bounds what it submits to what the
// pool can run. A job runs with the log fields of the thread that submitted
// it (platform/log/fields.h), as a thread started for it would. A job must
// not throw.
//
// Thread-safe. Stop lets the threads finish every queued job, then joins
// them; the destructor stops the pool. A pool whose jobs may block past the
// process's end (a statement on a hung node) can instead be left undestroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace platform {

struct WorkerPoolOptions {
  std::string thread_name = "worker";  // as StartWorkerThread names a thread
  size_t max_threads = 1;              // below 1 counts as 1
  size_t kept_threads = 0;             // at most max_threads
  std::chrono::milliseconds idle_timeout{0};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  // Threads running now, busy or idle.
  size_t Threads() const EXCLUDES(mu_);

 private:
  struct Job {
    std::function<void()> run;
    std::vector<std::pair<std::string, std::string>> log_fields;
  };
  using ThreadList = std::list<std::thread>;

  // Starts one more thread; false when none could be had.
  bool StartThread(bool kept) REQUIRES(mu_);
  void Loop(ThreadList::iterator self, bool kept) EXCLUDES(mu_);
  // The exited threads' handles, to be joined without the lock.
  ThreadList TakeExited() REQUIRES(mu_);

  // Constant after construction.
  const WorkerPoolOptions options_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_;  // a job queued, or the end
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  ThreadList threads_ GUARDED_BY(mu_);  // running
  ThreadList exited_ GUARDED_BY(mu_);   // ended on their idle timeout, not yet joined
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads waiting for a job
  bool end_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
