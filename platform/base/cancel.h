// Canceller: lets one thread end the blocking waits that others make for the
// same piece of work (a request's node statements, its writes).
//
// A canceller fires once and stays fired. Waits poll its fd() beside their
// own socket, so a Cancel from any thread ends them within a wake-up; code
// that does not wait checks cancelled(). A canceller made by ChildOf fires
// when its parent fires (or at once, when the parent already has), but its
// own Cancel leaves the parent alone: a request hands each part of its work
// a child, so the request's end (its client gone, the shutdown) stops all of
// them while one part can stop itself.
//
//   std::shared_ptr<Canceller> request = ...;            // fired by the server
//   auto scrape = Canceller::ChildOf(request);           // fired by the deadline too
//   pool->Query("SHOW STATUS", deadline, scrape);
//
// Thread-safe. Share it with std::shared_ptr: a parent keeps only weak
// references to its children, so a child lives as long as its users.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"

namespace platform {

class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // A new canceller that fires with `parent`; a null parent gives a plain one.
  static std::shared_ptr<Canceller> ChildOf(const std::shared_ptr<Canceller>& parent);

  // Fires this canceller and its children; idempotent, never waits on
  // anything but a short internal lock.
  void Cancel() EXCLUDES(mu_);
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once fired, for poll(2); -1 if the process ran out of
  // descriptors, when waits notice a Cancel only at their next wake-up.
  int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  UniqueFd fd_;
  Mutex mu_;
  std::vector<std::weak_ptr<Canceller>> children_ GUARDED_BY(mu_);
};

}  // namespace platform
