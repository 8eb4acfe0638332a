// VariableDescCache: the descriptions of the variables a (name, value)
// scraper has seen, kept across scrapes. A node answers with the same names
// on every scrape, and making a Desc per status row was a fifth of a small
// request's instructions and most of its allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/metrics/desc.h"

namespace tarnix::collector {

class VariableDescCache {
 public:
  // About 160 bytes an entry. Up to kKeptEntries stay for the life of the
  // process (a node's usual few thousand names, under a megabyte); more, up
  // to max_entries, stay only until ReleaseIdle (a node with 20,000 names
  // holds their Descs during every scrape anyway, so keeping them between
  // close scrapes costs no peak). Names past max_entries get a fresh Desc on
  // every scrape, as uncached.
  static constexpr size_t kKeptEntries = 2048;
  static constexpr size_t kDefaultMaxEntries = 1 << 17;

  explicit VariableDescCache(std::string subsystem, size_t max_entries = kDefaultMaxEntries);
  ~VariableDescCache();
  VariableDescCache(const VariableDescCache&) = delete;
  VariableDescCache& operator=(const VariableDescCache&) = delete;

  // The Desc of `variable` under this subsystem, as
  // NewVariableDesc(CleanVar(variable), subsystem, variable, {}, {}) makes
  // it; the same object on every call once cached. Safe from any thread.
  platform::metrics::DescPtr Get(std::string_view variable) EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);

  // One scrape's walk through a result. A node sends its names in the same
  // order every time, so each row is first checked against the Desc at the
  // same position in the last complete walk: one short comparison instead
  // of a hash lookup, which (cache misses and all) was the largest single
  // cost of a status row.
  class Walk {
   public:
    explicit Walk(VariableDescCache& cache);
    // Remembers this walk's order for the next one, unless it equals the
    // last or the result was cut short (`complete` false).
    void Finish(bool complete);
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // As VariableDescCache::Get.
    platform::metrics::DescPtr Get(std::string_view variable);

   private:
    VariableDescCache& cache_;
    const std::shared_ptr<const std::vector<platform::metrics::DescPtr>> last_;
    size_t next_ = 0;
    bool diverged_ = false;
    std::vector<platform::metrics::DescPtr> order_;  // filled once diverged
  };

  // Empties every cache of the process that holds more than kKeptEntries:
  // for a process left alone, so that the memory of a burst of large
  // scrapes can go back to the system. Descs in use stay valid.
  static void ReleaseIdle();

 private:
  void ReleaseIfLarge() EXCLUDES(mu_);
  // The Desc whose help (the variable's name) is `variable`, or null.
  const platform::metrics::DescPtr* Find(std::string_view variable) const REQUIRES(mu_);
  void Insert(platform::metrics::DescPtr desc) REQUIRES(mu_);

  const std::string subsystem_;
  const size_t max_entries_;
  mutable platform::Mutex mu_;
  // Every cached Desc, found by name through `slots_`: an open-addressing
  // table of positions in `descs_` plus one (0: empty), a power of two in
  // size and at most half full. A node-based map spent 72 bytes an entry on
  // its node and bucket; this spends under 32, and the name is the Desc's own
  // help, not a copy. (The gather's FamilyIndex keeps a hash beside each
  // position for quicker probes; this table stays between scrapes, and those
  // hashes were a quarter of a megabyte of a 20,000-row scrape's peak.)
  std::vector<platform::metrics::DescPtr> descs_ GUARDED_BY(mu_);
  std::vector<uint32_t> slots_ GUARDED_BY(mu_);
  // The names of the last complete walk, in order (null before one).
  std::shared_ptr<const std::vector<platform::metrics::DescPtr>> order_ GUARDED_BY(mu_);
};

}  // namespace tarnix::collector
