// ConcurrencyLimit: at most N holders at once; one beyond the bound is turned
// away at once rather than queued, so a client that floods a path gets quick
// refusals and the node behind it never sees more than N connections.
//
//   ConcurrencyLimit limit(40);
//   ConcurrencyLimit::Slot slot = limit.TryAcquire();
//   if (!slot) return Answer503();
//   ... the slot is given back when it goes out of scope.
#pragma once

#include <atomic>

namespace tarnix {

class ConcurrencyLimit {
 public:
  // REQUIRES: max >= 1.
  explicit ConcurrencyLimit(int max) : max_(max) {}
  ConcurrencyLimit(const ConcurrencyLimit&) = delete;
  ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

  // One place under the limit, held until destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Release();
        limit_ = other.limit_;
        other.limit_ = nullptr;
      }
      return *this;
    }
    ~Slot() { Release(); }
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class ConcurrencyLimit;
    explicit Slot(ConcurrencyLimit* limit) : limit_(limit) {}
    void Release() {
      if (limit_ != nullptr) limit_->in_use_.fetch_sub(1, std::memory_order_release);
      limit_ = nullptr;
    }
    ConcurrencyLimit* limit_ = nullptr;
  };

  // A held slot, or an empty one when `max` are held already. Never waits.
  Slot TryAcquire() {
    if (in_use_.fetch_add(1, std::memory_order_acquire) >= max_) {
      in_use_.fetch_sub(1, std::memory_order_release);
      return Slot();
    }
    return Slot(this);
  }

  int max() const { return max_; }

 private:
  const int max_;
  std::atomic<int> in_use_{0};
};

}  // namespace tarnix
