// WorkerPool: the threads that run the server's handlers. Internal to
// platform/http.
//
// Threads are started as jobs need them, up to a bound; jobs beyond wait in
// order for a free thread. A job must not throw.
//
// Thread-safe. Stop lets the threads finish every queued job, then joins
// them; a pool that started threads must be stopped before it is destroyed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace platform::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  // Constant after construction.
  const size_t max_threads_;

  platform::Mutex mu_;
  platform::CondVar cv_;  // a job queued, or the end
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a job
  bool end_ GUARDED_BY(mu_) = false;
};

}  // namespace platform::http
