#include "tarnix_exporter/collector/variable_desc_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

// Every live cache, for ReleaseIdle.
struct LiveCaches {
  platform::Mutex mu;
  std::vector<VariableDescCache*> caches GUARDED_BY(mu);
};

LiveCaches& Live() {
  static auto* live = new LiveCaches();  // outlives every cache
  return *live;
}

}  // namespace

VariableDescCache::VariableDescCache(std::string subsystem, size_t max_entries)
    : subsystem_(std::move(subsystem)), max_entries_(max_entries) {
  LiveCaches& live = Live();
  platform::MutexLock lock(&live.mu);
  live.caches.push_back(this);
}

VariableDescCache::~VariableDescCache() {
  LiveCaches& live = Live();
  platform::MutexLock lock(&live.mu);
  live.caches.erase(std::find(live.caches.begin(), live.caches.end(), this));
}

platform::metrics::DescPtr VariableDescCache::Get(std::string_view variable) {
  {
    platform::MutexLock lock(&mu_);
    if (auto it = descs_.find(variable); it != descs_.end()) return it->second;
  }
  // Made outside the lock: concurrent scrapes of one node miss on the same
  // names at once, and the first to insert wins (the Descs are equal).
  const std::string name(variable);
  platform::metrics::DescPtr desc = newVariableDesc(cleanVar(name), subsystem_, name, {}, {});
  platform::MutexLock lock(&mu_);
  if (descs_.size() >= max_entries_) return desc;
  const std::string_view key = desc->help();
  return descs_.try_emplace(key, std::move(desc)).first->second;
}

size_t VariableDescCache::size() const {
  platform::MutexLock lock(&mu_);
  return descs_.size();
}

void VariableDescCache::ReleaseIfLarge() {
  decltype(descs_) released;  // freed outside the lock
  decltype(order_) released_order;
  platform::MutexLock lock(&mu_);
  if (descs_.size() > kKeptEntries) {
    released.swap(descs_);
    released_order.swap(order_);
  }
}

VariableDescCache::Walk::Walk(VariableDescCache& cache)
    : cache_(cache), last_([&cache] {
        platform::MutexLock lock(&cache.mu_);
        return cache.order_;
      }()) {}

platform::metrics::DescPtr VariableDescCache::Walk::Get(std::string_view variable) {
  if (!diverged_ && last_ && next_ < last_->size()) {
    const platform::metrics::DescPtr& predicted = (*last_)[next_];
    if (predicted->help() == variable) {
      ++next_;
      return predicted;
    }
  }
  if (!diverged_) {
    diverged_ = true;
    if (last_) order_.assign(last_->begin(), last_->begin() + static_cast<ptrdiff_t>(next_));
  }
  platform::metrics::DescPtr desc = cache_.Get(variable);
  order_.push_back(desc);
  return desc;
}

void VariableDescCache::Walk::Finish(bool complete) {
  if (!complete) return;
  if (!diverged_ && last_ && next_ == last_->size()) return;  // the same order again
  if (!diverged_ && last_) order_.assign(last_->begin(), last_->begin() + static_cast<ptrdiff_t>(next_));
  // Past the bound the order would keep uncached Descs alive.
  if (order_.size() > cache_.max_entries_) return;
  order_.shrink_to_fit();  // kept until the node's names change: no room for growth
  auto order = std::make_shared<const std::vector<platform::metrics::DescPtr>>(std::move(order_));
  platform::MutexLock lock(&cache_.mu_);
  cache_.order_.swap(order);  // the old order is freed outside the lock
}

void VariableDescCache::ReleaseIdle() {
  LiveCaches& live = Live();
  platform::MutexLock lock(&live.mu);
  for (VariableDescCache* cache : live.caches) cache->ReleaseIfLarge();
}

}  // namespace tarnix::collector
