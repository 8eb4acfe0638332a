#include "platform/base/worker_pool.h"

#include <algorithm>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/thread.h"
#include "platform/log/fields.h"

namespace platform {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_([&options] {
  options.max_threads = std::max<size_t>(options.max_threads, 1);
  options.kept_threads = std::min(options.kept_threads, options.max_threads);
  return std::move(options);
}()) {
  platform::MutexLock lock(&mu_);
  // Those that cannot be had now are started later as jobs need them.
  for (size_t i = 0; i < options_.kept_threads; ++i) {
    if (!StartThread(/*kept=*/true)) break;
  }
}

bool WorkerPool::StartThread(bool kept) {
  threads_.emplace_back();
  const ThreadList::iterator self = std::prev(threads_.end());
  // The thread waits for the lock held here before it looks at `self`.
  Result<std::thread> t = StartWorkerThread(options_.thread_name, [this, self, kept] { Loop(self, kept); });
  if (!t.ok()) {
    threads_.erase(self);
    return false;
  }
  *self = std::move(*t);
  return true;
}

void WorkerPool::Submit(std::function<void()> job) {
  ThreadList exited;
  {
    platform::MutexLock lock(&mu_);
    exited = TakeExited();
    jobs_.push_back({std::move(job), log::CurrentFields()});
    // No thread to be had now: the job waits for a running one.
    if (jobs_.size() > idle_ && threads_.size() < options_.max_threads) (void)StartThread(/*kept=*/false);
    cv_.Signal();
  }
  for (std::thread& t : exited) t.join();
}

void WorkerPool::Stop() {
  ThreadList threads;
  {
    platform::MutexLock lock(&mu_);
    end_ = true;
    threads.swap(threads_);
    threads.splice(threads.end(), exited_);
    cv_.SignalAll();
  }
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::Threads() const {
  platform::MutexLock lock(&mu_);
  return threads_.size();
}

WorkerPool::ThreadList WorkerPool::TakeExited() {
  ThreadList exited;
  exited.swap(exited_);
  return exited;
}

void WorkerPool::Loop(ThreadList::iterator self, bool kept) {
  const bool may_end = !kept && options_.idle_timeout.count() > 0;
  for (;;) {
    Job job;
    ThreadList exited;
    {
      platform::MutexLock lock(&mu_);
      ++idle_;
      auto ready = [this] {
        mu_.AssertHeld();
        return !jobs_.empty() || end_ || !exited_.empty();
      };
      if (!may_end) {
        cv_.Wait(&mu_, ready);
      } else if (!cv_.WaitFor(&mu_, options_.idle_timeout, ready)) {
        // Idle for its timeout: ends, for an idle thread (or the next Submit
        // or Stop) to join it.
        --idle_;
        exited_.splice(exited_.end(), threads_, self);
        cv_.Signal();
        return;
      }
      --idle_;
      if (!exited_.empty()) {
        exited = TakeExited();
      } else if (jobs_.empty()) {
        return;  // stopped
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    for (std::thread& t : exited) t.join();
    if (job.run) {
      const log::ScopedFields fields(job.log_fields);
      job.run();
    }
  }
}

}  // namespace platform
