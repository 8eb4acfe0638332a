#include "platform/base/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace platform {

Canceller::Canceller() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() = default;

std::shared_ptr<Canceller> Canceller::ChildOf(const std::shared_ptr<Canceller>& parent) {
  auto child = std::make_shared<Canceller>();
  if (parent == nullptr) return child;
  {
    MutexLock lock(&parent->mu_);
    if (!parent->cancelled()) {
      // Children of a long-lived parent come and go; dropping the dead ones
      // here keeps the list as long as the live ones.
      std::erase_if(parent->children_, [](const std::weak_ptr<Canceller>& c) { return c.expired(); });
      parent->children_.push_back(child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

void Canceller::Cancel() {
  std::vector<std::weak_ptr<Canceller>> children;
  {
    // Under the lock, so that a child added concurrently is either in the
    // list taken here or sees the flag set.
    MutexLock lock(&mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    children = std::move(children_);
    children_.clear();
  }
  if (fd_.valid()) {
    uint64_t one = 1;
    (void)!write(fd_.get(), &one, sizeof(one));  // cannot fail short of a full counter, which one write never makes
  }
  for (const std::weak_ptr<Canceller>& c : children) {
    if (std::shared_ptr<Canceller> live = c.lock()) live->Cancel();
  }
}

}  // namespace platform
