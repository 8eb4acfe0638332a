#include "tarnix_exporter/collector/variable_desc_cache.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

namespace {

// Every live cache, for ReleaseIdle.
struct LiveCaches {
  platform::Mutex mu;
  std::vector<VariableDescCache*> caches GUARDED_BY(mu);
};

LiveCaches& Live() {
  static platform::NoDestructor<LiveCaches> live;  // outlives every cache
  return *live;
}

// Records position `d` under `name` in the first free slot from its hash on.
void Place(std::vector<uint32_t>& slots, std::string_view name, size_t d) {
  const size_t mask = slots.size() - 1;
  size_t i = std::hash<std::string_view>()(name) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<uint32_t>(d + 1);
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
    if (const auto* desc = Find(variable)) return *desc;
  }
  // Made outside the lock: concurrent scrapes of one node miss on the same
  // names at once, and the first to insert wins (the Descs are equal).
  const std::string name(variable);
  platform::metrics::DescPtr desc = NewVariableDesc(CleanVar(name), subsystem_, name, {}, {});
  platform::MutexLock lock(&mu_);
  if (const auto* cached = Find(variable)) return *cached;
  if (descs_.size() >= max_entries_) return desc;
  Insert(desc);
  return desc;
}

const platform::metrics::DescPtr* VariableDescCache::Find(std::string_view variable) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(variable) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return nullptr;
    const platform::metrics::DescPtr& desc = descs_[slots_[i] - 1];
    if (desc->help() == variable) return &desc;
  }
}

void VariableDescCache::Insert(platform::metrics::DescPtr desc) {
  descs_.push_back(std::move(desc));
  if (descs_.size() * 2 <= slots_.size()) {
    Place(slots_, descs_.back()->help(), descs_.size() - 1);
    return;
  }
  // Rebuilt at twice the size; positions in `descs_` do not move.
  std::vector<uint32_t>(std::max<size_t>(64, slots_.size() * 2)).swap(slots_);
  for (size_t d = 0; d < descs_.size(); ++d) Place(slots_, descs_[d]->help(), d);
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
    std::vector<uint32_t>().swap(slots_);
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
