#include "platform/http/worker_pool.h"

#include <utility>

#include "platform/base/thread.h"

namespace platform::http {

void WorkerPool::Submit(std::function<void()> job) {
  platform::MutexLock lock(&mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    // No thread to be had now: the job waits for a running one.
    if (Result<std::thread> t = StartWorkerThread("http-worker", [this] { Loop(); }); t.ok()) {
      threads_.push_back(std::move(*t));
    }
  }
  cv_.SignalAll();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(&mu_);
    end_ = true;
    threads.swap(threads_);
    cv_.SignalAll();
  }
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      platform::MutexLock lock(&mu_);
      ++idle_;
      while (jobs_.empty() && !end_) cv_.Wait(&mu_);
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace platform::http
