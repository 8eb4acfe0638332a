// VariableDescCache: the descriptions of the variables a (name, value)
// scraper has seen, kept across scrapes. A node answers with the same names
// on every scrape, and making a Desc per status row was a fifth of a small
// request's instructions and most of its allocations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/thread_annotations.h"
#include "platform/metrics/desc.h"

namespace tarnix::collector {

class VariableDescCache {
 public:
  // About 400 bytes an entry: a node with a runaway number of names cannot
  // grow the process by more than a megabyte per scraper; the names past the
  // bound get a fresh Desc on every scrape, as uncached.
  static constexpr size_t kDefaultMaxEntries = 2048;

  explicit VariableDescCache(std::string subsystem, size_t max_entries = kDefaultMaxEntries);
  VariableDescCache(const VariableDescCache&) = delete;
  VariableDescCache& operator=(const VariableDescCache&) = delete;

  // The Desc of `variable` under this subsystem, as
  // newVariableDesc(cleanVar(variable), subsystem, variable, {}, {}) makes
  // it; the same object on every call once cached. Safe from any thread.
  platform::metrics::DescPtr Get(std::string_view variable) EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const std::string subsystem_;
  const size_t max_entries_;
  mutable platform::Mutex mu_;
  std::unordered_map<std::string, platform::metrics::DescPtr, Hash, std::equal_to<>> descs_
      GUARDED_BY(mu_);
};

}  // namespace tarnix::collector
