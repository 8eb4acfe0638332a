#include "tarnix_exporter/collector/variable_desc_cache.h"

#include <utility>

#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

VariableDescCache::VariableDescCache(std::string subsystem, size_t max_entries)
    : subsystem_(std::move(subsystem)), max_entries_(max_entries) {}

platform::metrics::DescPtr VariableDescCache::Get(std::string_view variable) {
  {
    platform::MutexLock lock(&mu_);
    if (auto it = descs_.find(variable); it != descs_.end()) return it->second;
  }
  // Made outside the lock: concurrent scrapes of one node miss on the same
  // names at once, and the first to insert wins (the Descs are equal).
  std::string name(variable);
  platform::metrics::DescPtr desc = newVariableDesc(cleanVar(name), subsystem_, name, {}, {});
  platform::MutexLock lock(&mu_);
  if (descs_.size() >= max_entries_) return desc;
  return descs_.try_emplace(std::move(name), std::move(desc)).first->second;
}

size_t VariableDescCache::size() const {
  platform::MutexLock lock(&mu_);
  return descs_.size();
}

}  // namespace tarnix::collector
