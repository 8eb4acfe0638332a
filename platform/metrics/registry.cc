#include "platform/metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/no_destructor.h"
#include "platform/base/strings.h"
#include "platform/metrics/gather_sort.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/series_check.h"

namespace platform::metrics {

namespace {

// A collector may describe from several threads at once.
class DescCollector : public DescSink {
 public:
  void Send(DescPtr desc) override EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    descs_.push_back(std::move(desc));
  }
  // What was sent; call once the collector's Describe has returned.
  std::vector<DescPtr> Take() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return std::move(descs_);
  }

 private:
  Mutex mu_;
  std::vector<DescPtr> descs_ GUARDED_BY(mu_);
};

// A collector may send from several threads at once. Series are kept in
// blocks: a vector of 50,000 series grown by doubling was copied at each step
// and, at the last, held twice; and the blocks can go one by one as their
// series move into families.
class GatheringSink : public MetricSink {
 public:
  using Blocks = std::vector<std::vector<ConstMetric>>;

  void Send(ConstMetric metric) override EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    Add(metric);
  }
  void SendAll(std::span<ConstMetric> metrics) override EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (ConstMetric& m : metrics) Add(m);
  }
  void Send(platform::Result<ConstMetric> metric) override EXCLUDES(mu_) {
    if (!metric.ok()) {
      Fail(metric.error());
      return;
    }
    Send(std::move(metric).value());
  }

  // What was sent, in order; call once every Collect has returned.
  Blocks TakeBlocks(size_t* count) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    *count = count_;
    return std::move(blocks_);
  }
  std::vector<Error> TakeErrors() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return std::move(errors_);
  }

 private:
  void Fail(Error e) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    errors_.push_back(std::move(e));
  }
  // Keeps `metric` (moved from), or its description's fault.
  void Add(ConstMetric& metric) REQUIRES(mu_) {
    if (!metric.desc) {
      errors_.push_back(Error("collected metric has no description"));
      return;
    }
    if (!metric.desc->error().ok()) {
      errors_.push_back(metric.desc->error());
      return;
    }
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // Small gathers (the process metrics) take one small block.
      blocks_.emplace_back().reserve(std::clamp<size_t>(count_, 64, 1024));
    }
    blocks_.back().push_back(std::move(metric));
    ++count_;
  }
  Mutex mu_;
  Blocks blocks_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  std::vector<Error> errors_ GUARDED_BY(mu_);
};

// Same label values; the label names are known to agree.
bool SameValues(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return false;
  }
  return true;
}

// Sorts the series of `family` (when not sorted already) and drops, with an
// error each, series that repeat an earlier one's label values. With
// `check_labels`, series whose label names differ from the first one's are
// dropped as well.
void SortAndCheck(MetricFamily& family, bool check_labels, std::vector<Error>* errors) {
  auto& ms = family.metrics;
  // Most families of a status scrape hold one series.
  if (ms.size() < 2) return;
  if (check_labels && !ms.empty()) {
    size_t keep = 1;
    for (size_t i = 1; i < ms.size(); ++i) {
      if (!SameLabelNames(ms[0], ms[i])) {
        errors->push_back(Error("collected metric " + SeriesText(family.name, ms[i]) +
                                " has label dimensions inconsistent with previously collected "
                                "metrics in the same metric family"));
        continue;
      }
      if (keep != i) ms[keep] = std::move(ms[i]);
      ++keep;
    }
    ms.resize(keep);
  }
  std::vector<char> repeats;
  SortSeries(ms, &repeats);
  if (ms.size() < 2) return;
  size_t keep = 1;
  for (size_t i = 1; i < ms.size(); ++i) {
    if (repeats.empty() ? SameValues(ms[keep - 1], ms[i]) : repeats[i]) {
      errors->push_back(Error("collected metric " + SeriesText(family.name, ms[i]) +
                              " was collected before with the same name and label values"));
      continue;
    }
    if (keep != i) ms[keep] = std::move(ms[i]);
    ++keep;
  }
  ms.resize(keep);
}

// Moves the series of `cm` into `family`, unless it does not fit there
// (an error each). `opener` is whether `cm` carries the description that opened
// the family, which then agrees on help and label names by construction.
void MoveIntoFamily(ConstMetric& cm, bool opener, MetricFamily& family, std::vector<Error>* errors) {
  if (cm.type != family.type) {
    errors->push_back(Error("collected metric " + SeriesText(family.name, cm.metric) + " has type " +
                            std::string(MetricTypeName(cm.type)) + " but should have " +
                            std::string(MetricTypeName(family.type))));
    return;
  }
  if (!opener) {
    const std::string& help = cm.desc->help();
    if (help != family.help) {
      errors->push_back(Error("collected metric " + SeriesText(family.name, cm.metric) + " has help " +
                              platform::QuoteVerbatim(help) + " but should have " +
                              platform::QuoteVerbatim(family.help)));
      return;
    }
    if (!family.metrics.empty() && !SameLabelNames(family.metrics.front(), cm.metric)) {
      errors->push_back(Error("collected metric " + SeriesText(family.name, cm.metric) +
                              " has label dimensions inconsistent with previously "
                              "collected metrics in the same metric family"));
      return;
    }
  }
  family.metrics.push_back(std::move(cm.metric));
}

// The position of each family by its name, while a gather forms them. Open
// addressing over a table of (hash, position) pairs, the names read back
// through `name_of(position)`: a node-based map allocated a node per family,
// and a status scrape makes a family per row.
class FamilyIndex {
 public:
  explicit FamilyIndex(size_t expected) { Resize(std::bit_ceil(std::max<size_t>(16, 2 * expected))); }

  // The position of the family named `name`, or, when there is none, `next`
  // (recorded for the name); `inserted` says which.
  // `hash` is FamilyHash(NameHash(name)).
  template <typename NameOf>
  size_t FindOrInsert(std::string_view name, uint32_t hash, size_t next, const NameOf& name_of, bool* inserted) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        slot = Slot{hash, static_cast<uint32_t>(next)};
        *inserted = true;
        if (++size_ * 2 > slots_.size()) Resize(slots_.size() * 2);
        return next;
      }
      if (slot.hash == hash && name_of(slot.position) == name) {
        *inserted = false;
        return slot.position;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = static_cast<uint32_t>(-1);
  struct Slot {
    uint32_t hash = 0;
    uint32_t position = kEmpty;
  };

  void Resize(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.position == kEmpty) continue;
      size_t i = slot.hash & mask_;
      while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Families a Registry's gather leaves room for beyond its own: more than
// the process-wide registry holds.
constexpr size_t kRoomToMerge = 64;

// How a Registry's gather forms its families from the collected series,
// step by step. First the family of every series and the size of every
// family, so that each family's series are made once, at their size, when
// the first moves in: made up front, all 20,000 of a status scrape's were
// held beside every collected block.
class FamilyForming {
 public:
  void FindFamilies(const GatheringSink::Blocks& blocks, size_t total) {
    family_of_.reserve(total);
    FamilyIndex index(std::min<size_t>(total, 1024));
    auto name_of = [this](size_t f) -> std::string_view { return opener_[f]->desc->fq_name(); };
    // The family of each description seen lately, by the description's
    // address: a collector sends the series of a few descriptions in turn
    // (a table's rows, sizes and versions), and hashing the name of every
    // one was a tenth of gathering a table scrape.
    struct Recent {
      const Desc* desc = nullptr;
      uint32_t family = 0;
    };
    Recent recent[16];
    for (const auto& block : blocks) {
      for (const ConstMetric& cm : block) {
        Recent& r = recent[(reinterpret_cast<uintptr_t>(cm.desc.get()) >> 4) % std::size(recent)];
        if (r.desc != cm.desc.get()) {
          bool inserted = false;
          const std::string_view name = cm.desc->fq_name();
          const uint32_t hash = cm.name_hash != 0 ? cm.name_hash : FamilyHash(NameHash(name));
          const size_t f = index.FindOrInsert(name, hash, opener_.size(), name_of, &inserted);
          if (inserted) {
            opener_.push_back(&cm);
            sizes_.push_back(0);
          }
          r = Recent{cm.desc.get(), static_cast<uint32_t>(f)};
        }
        family_of_.push_back(r.family);
        ++sizes_[r.family];
      }
    }
  }

  // The families are made in name order, each at its place: sorting them
  // once made meant moving thousands of families.
  void MakeFamilies(std::vector<MetricFamily>* families) {
    std::vector<uint32_t> order;  // the families by name, as first seen
    {
      std::vector<std::string_view> names(opener_.size());
      for (size_t f = 0; f < opener_.size(); ++f) names[f] = opener_[f]->desc->fq_name();
      order = NameOrder(names);
    }
    place_.resize(opener_.size());
    first_desc_.resize(opener_.size());
    size_at_.resize(opener_.size());
    // Room for a few more, so that merging these families with another
    // registry's (the process metrics) can happen in place; see Flatten.
    families->reserve(opener_.size() + kRoomToMerge);
    for (size_t i = 0; i < opener_.size(); ++i) {
      const size_t f = order.empty() ? i : order[i];
      const ConstMetric& cm = *opener_[f];
      place_[f] = static_cast<uint32_t>(i);
      first_desc_[i] = cm.desc.get();
      size_at_[i] = sizes_[f];
      // Made in place: a family is a few hundred bytes with its inline series.
      MetricFamily& family = families->emplace_back();
      family.name = SharedString(cm.desc, cm.desc->fq_name());
      family.help = SharedString(cm.desc, cm.desc->help());
      family.type = cm.type;
    }
    // The families hold their descriptions now, so first_desc_ stays valid
    // while the blocks go.
    std::vector<const ConstMetric*>().swap(opener_);
  }

  void MoveSeries(GatheringSink::Blocks& blocks, GatherResult* result) {
    auto& families = result->families;
    size_t next = 0;
    for (auto& block : blocks) {
      for (ConstMetric& cm : block) {
        const size_t f = place_[family_of_[next++]];
        if (families[f].metrics.empty()) families[f].metrics.reserve(size_at_[f]);
        MoveIntoFamily(cm, cm.desc.get() == first_desc_[f], families[f], &result->errors);
      }
      // Each block goes once its series have moved: the collected series and
      // the families are never held whole at once.
      std::vector<ConstMetric>().swap(block);
    }
  }

  // Sorts and checks the series of each family, in the order the families
  // were first seen, as their errors always came; drops emptied families.
  void CheckFamilies(GatherResult* result) const {
    auto& families = result->families;
    for (uint32_t p : place_) {
      if (families[p].metrics.size() > 1) SortAndCheck(families[p], false, &result->errors);
    }
    families.erase(std::remove_if(families.begin(), families.end(),
                                  [](const MetricFamily& f) { return f.metrics.empty(); }),
                   families.end());
  }

 private:
  std::vector<uint32_t> family_of_;         // of each series, by first sight
  std::vector<const ConstMetric*> opener_;  // the series that opened each family
  std::vector<uint32_t> sizes_;             // of each family, by first sight
  std::vector<uint32_t> place_;             // of each family, by first sight
  std::vector<const Desc*> first_desc_;     // the desc that opened each family, by place
  std::vector<uint32_t> size_at_;           // of each family, by place
};

}  // namespace

platform::Error GatherResult::error() const { return JoinErrors(errors); }

platform::Error JoinErrors(const std::vector<platform::Error>& errors) {
  if (errors.empty()) return Error();
  if (errors.size() == 1) return errors[0];
  std::string text = std::to_string(errors.size()) + " error(s) occurred:";
  for (const auto& e : errors) {
    text += "\n* ";
    text += e.message();
  }
  return Error(std::move(text));
}

platform::Error Registry::Register(std::shared_ptr<Collector> collector) {
  auto r = Add(std::move(collector), false);
  return r.ok() ? Error() : r.error();
}

platform::Result<std::shared_ptr<Collector>> Registry::RegisterOrExisting(
    std::shared_ptr<Collector> collector) {
  return Add(std::move(collector), true);
}

platform::Result<std::shared_ptr<Collector>> Registry::Add(std::shared_ptr<Collector> collector,
                                                           bool reuse_existing) {
  if (!collector) return Error("cannot register a null collector");
  DescCollector sink;
  collector->Describe(sink);
  std::vector<DescPtr> descs = sink.Take();

  MutexLock lock(&mu_);
  for (const auto& e : entries_) {
    if (e.collector == collector) return Error("duplicate metrics collector registration attempted");
  }
  std::vector<std::string> ids;
  std::map<std::string, std::string> new_dims;
  Error duplicate_desc;
  for (const auto& d : descs) {
    if (!d) return Error("collector described a null descriptor");
    if (!d->error().ok()) return Error("descriptor " + d->DebugString() + " is invalid: " + d->error().message());
    if (desc_ids_.count(d->id()) != 0 && duplicate_desc.ok()) {
      duplicate_desc = Error("descriptor " + d->DebugString() +
                             " already exists with the same fully-qualified name and const label values");
    }
    ids.push_back(d->id());
    auto old = dimensions_.find(d->fq_name());
    if (old != dimensions_.end()) {
      if (old->second != d->dimensions()) {
        return Error("a previously registered descriptor with the same fully-qualified name as " +
                     d->DebugString() + " has different label names or a different help string");
      }
    } else {
      auto [it, inserted] = new_dims.emplace(d->fq_name(), d->dimensions());
      if (!inserted && it->second != d->dimensions()) {
        return Error("descriptors reported by collector have inconsistent label names or help "
                     "strings for the same fully-qualified name, offending descriptor: " +
                     d->DebugString());
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty()) {
    for (const auto& e : entries_) {
      if (e.desc_ids == ids) {
        if (reuse_existing) return e.collector;
        return Error("duplicate metrics collector registration attempted");
      }
    }
    if (!duplicate_desc.ok()) return duplicate_desc;
  }
  desc_ids_.insert(ids.begin(), ids.end());
  for (auto& [name, dims] : new_dims) dimensions_.emplace(name, std::move(dims));
  entries_.push_back(Entry{collector, std::move(ids), std::move(descs)});
  return collector;
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  MutexLock lock(&mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.collector == collector; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  desc_ids_.clear();
  dimensions_.clear();
  for (const auto& e : entries_) {
    desc_ids_.insert(e.desc_ids.begin(), e.desc_ids.end());
    for (const auto& d : e.descs) dimensions_.emplace(d->fq_name(), d->dimensions());
  }
  return true;
}

GatherResult Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    MutexLock lock(&mu_);
    collectors.reserve(entries_.size());
    for (const auto& e : entries_) collectors.push_back(e.collector);
  }
  GatheringSink sink;
  for (const auto& c : collectors) c->Collect(sink);
  size_t total = 0;
  GatheringSink::Blocks blocks = sink.TakeBlocks(&total);

  GatherResult result;
  result.errors = sink.TakeErrors();
  FamilyForming forming;
  forming.FindFamilies(blocks, total);
  forming.MakeFamilies(&result.families);
  forming.MoveSeries(blocks, &result);
  forming.CheckFamilies(&result);
  result.sorted_by_name = true;  // one family per name, made in order
  return result;
}

namespace {

// Each gatherer's errors, prefixed "[from Gatherer #i] ".
void AddPrefixedErrors(size_t i, const std::vector<Error>& errors, std::vector<Error>* out) {
  const std::string prefix = "[from Gatherer #" + std::to_string(i + 1) + "] ";
  for (const auto& e : errors) out->push_back(Error(prefix + e.message()));
}

// The error when `family` cannot join `existing`, or none.
Error Mismatch(const MetricFamily& family, const MetricFamily& existing) {
  if (family.type != existing.type) {
    return Error("gathered metric family " + family.name + " has type " +
                 std::string(MetricTypeName(family.type)) + " but should have " +
                 std::string(MetricTypeName(existing.type)));
  }
  if (family.help != existing.help) {
    return Error("gathered metric family " + family.name + " has help " +
                 platform::QuoteVerbatim(family.help) + " but should have " +
                 platform::QuoteVerbatim(existing.help));
  }
  return Error();
}

bool StrictlySorted(const std::vector<MetricFamily>& families) {
  for (size_t i = 1; i < families.size(); ++i) {
    if (!(families[i - 1].name < families[i].name)) return false;
  }
  return true;
}

// Any gatherer's families, in any order: joined through an index of names.
GatherResult MergeByIndex(std::vector<GatherResult>& parts, size_t total) {
  GatherResult result;
  result.families.reserve(total);
  FamilyIndex index(total);
  auto name_of = [&result](size_t f) -> std::string_view { return result.families[f].name; };
  std::vector<bool> merged;
  for (size_t i = 0; i < parts.size(); ++i) {
    GatherResult& r = parts[i];
    AddPrefixedErrors(i, r.errors, &result.errors);
    for (auto& family : r.families) {
      bool inserted = false;
      const size_t f = index.FindOrInsert(family.name, FamilyHash(NameHash(family.name)), result.families.size(),
                                          name_of, &inserted);
      if (inserted) {
        result.families.push_back(std::move(family));
        merged.push_back(false);
        continue;
      }
      MetricFamily& existing = result.families[f];
      if (Error e = Mismatch(family, existing); !e.ok()) {
        result.errors.push_back(std::move(e));
        continue;
      }
      merged[f] = true;
      existing.metrics.Append(std::move(family.metrics));
    }
  }
  for (size_t f = 0; f < result.families.size(); ++f) {
    if (merged[f]) SortAndCheck(result.families[f], true, &result.errors);
  }
  SortFamilies(result.families);
  result.sorted_by_name = true;
  return result;
}

// Gatherers whose families each come sorted, as a Registry's do: merged in
// one pass, with no index and no sort, and without moving a family. Errors
// come in the order MergeByIndex gives them: each gatherer's own, then its
// clashes with earlier ones, and last the checks of merged families in the
// order they first appeared. A family whose name an earlier gatherer's
// family has moves its series into that one (which keeps its place), and
// leaves the merge.
class SortedMerge {
 public:
  explicit SortedMerge(std::vector<GatherResult>& parts)
      : parts_(parts), clashes_(parts.size()), next_(parts.size(), 0) {}

  // Plans the merge into `runs`; returns how many families it holds.
  size_t Plan(std::vector<MergedGather::Run>* runs) {
    for (;;) {
      size_t live = 0;
      const size_t best = Lowest(&live);
      if (best == parts_.size()) break;
      Take(best, runs);
      // The last gatherer left: its families are strictly sorted, so none
      // of the rest can meet a family of the same name.
      if (live == 1 && next_[best] < parts_[best].families.size()) {
        AddRun(best, next_[best], parts_[best].families.size(), runs);
        next_[best] = parts_[best].families.size();
      }
    }
    return count_;
  }

  std::vector<Error> Errors() {
    std::vector<Error> errors;
    for (size_t i = 0; i < parts_.size(); ++i) {
      AddPrefixedErrors(i, parts_[i].errors, &errors);
      for (auto& e : clashes_[i]) errors.push_back(std::move(e));
    }
    for (size_t part = 0; part < parts_.size(); ++part) {
      for (const Place& j : joined_) {
        if (j.part == part) SortAndCheck(At(j), true, &errors);
      }
    }
    return errors;
  }

 private:
  struct Place {
    uint32_t part;
    uint32_t index;
  };
  MetricFamily& At(const Place& p) { return parts_[p.part].families[p.index]; }

  // The gatherer whose next family comes first (strictly less: on equal
  // names the earlier gatherer goes first), or parts_.size() when all are
  // done; `live` counts those not done.
  size_t Lowest(size_t* live) {
    size_t best = parts_.size();
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (next_[i] == parts_[i].families.size()) continue;
      ++*live;
      if (best == parts_.size() || parts_[i].families[next_[i]].name < parts_[best].families[next_[best]].name) {
        best = i;
      }
    }
    return best;
  }

  void Take(size_t part, std::vector<MergedGather::Run>* runs) {
    const Place place{static_cast<uint32_t>(part), static_cast<uint32_t>(next_[part]++)};
    MetricFamily& family = At(place);
    if (count_ > 0 && At(last_).name == family.name) {
      MetricFamily& existing = At(last_);
      if (Error e = Mismatch(family, existing); !e.ok()) {
        clashes_[part].push_back(std::move(e));
        return;
      }
      if (!last_joined_) joined_.push_back(last_);
      last_joined_ = true;
      existing.metrics.Append(std::move(family.metrics));
      return;
    }
    AddRun(part, place.index, place.index + 1, runs);
    last_ = place;
    last_joined_ = false;
  }

  void AddRun(size_t part, size_t begin, size_t end, std::vector<MergedGather::Run>* runs) {
    if (!runs->empty() && runs->back().part == part && runs->back().end == begin) {
      runs->back().end = static_cast<uint32_t>(end);
    } else {
      runs->push_back({static_cast<uint32_t>(part), static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
    }
    count_ += end - begin;
    last_ = Place{static_cast<uint32_t>(part), static_cast<uint32_t>(end - 1)};
    last_joined_ = false;
  }

  std::vector<GatherResult>& parts_;
  std::vector<std::vector<Error>> clashes_;
  std::vector<size_t> next_;
  std::vector<Place> joined_;  // families that others joined, in merge order
  Place last_{0, 0};           // the family last placed
  bool last_joined_ = false;
  size_t count_ = 0;
};

// The merged families in one vector. Made inside the largest gatherer's
// vector when it has the room (a Registry leaves some): a second vector of
// every family was 1.3 MB of a 20,000-row scrape's peak. Each of its
// families goes to a place no earlier than its own (every family before it
// in the merge either is one of its gatherer's earlier ones or took one of
// them in), so the vector fills from the back.
std::vector<MetricFamily> Flatten(std::vector<GatherResult>& parts, const std::vector<MergedGather::Run>& runs,
                                  size_t count) {
  std::vector<MetricFamily> out;
  if (parts.empty()) return out;
  size_t base = 0;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].families.size() > parts[base].families.size()) base = i;
  }
  std::vector<MetricFamily>& into = parts[base].families;
  if (into.capacity() < count) {
    out.reserve(count);
    for (const auto& run : runs) {
      for (uint32_t i = run.begin; i < run.end; ++i) out.push_back(std::move(parts[run.part].families[i]));
    }
    return out;
  }
  into.resize(count);
  size_t p = count;
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    for (uint32_t i = run->end; i-- > run->begin;) {
      --p;
      if (run->part != base || i != p) into[p] = std::move(parts[run->part].families[i]);
    }
  }
  return std::move(into);
}

// Gathers each of `gatherers`; `sorted` says whether each came sorted by name.
std::vector<GatherResult> GatherEach(const std::vector<Gatherer*>& gatherers, bool* sorted, size_t* total) {
  std::vector<GatherResult> parts;
  parts.reserve(gatherers.size());
  *sorted = true;
  *total = 0;
  for (Gatherer* g : gatherers) {
    parts.push_back(g->Gather());
    *total += parts.back().families.size();
    *sorted = *sorted && (parts.back().sorted_by_name || StrictlySorted(parts.back().families));
  }
  return parts;
}

}  // namespace

platform::Error MergedGather::error() const { return JoinErrors(errors_); }

MergedGather Gatherers::GatherMerged() {
  MergedGather merged;
  bool sorted = true;
  size_t total = 0;
  merged.parts_ = GatherEach(gatherers_, &sorted, &total);
  if (!sorted) {
    GatherResult one = MergeByIndex(merged.parts_, total);
    merged.errors_ = std::move(one.errors);
    merged.size_ = one.families.size();
    merged.runs_.push_back({0, 0, static_cast<uint32_t>(merged.size_)});
    merged.parts_.clear();
    merged.parts_.push_back(std::move(one));
    return merged;
  }
  SortedMerge plan(merged.parts_);
  merged.size_ = plan.Plan(&merged.runs_);
  merged.errors_ = plan.Errors();
  return merged;
}

GatherResult Gatherers::Gather() {
  MergedGather merged = GatherMerged();
  GatherResult result;
  result.families = Flatten(merged.parts_, merged.runs_, merged.size_);
  result.errors = std::move(merged.errors_);
  result.sorted_by_name = true;
  return result;
}

Registry& DefaultRegistry() {
  static Registry* registry = [] {
    static platform::NoDestructor<Registry> r;
    // Two fixed collectors into an empty registry: only a fault in their own
    // descriptions can make this fail, and the registry tests would show it.
    for (const auto& c : {NewProcessCollector(), NewRuntimeCollector()}) {
      Error e = r->Register(c);
      assert(e.ok());
      (void)e;
    }
    return r.get();
  }();
  return *registry;
}

}  // namespace platform::metrics
