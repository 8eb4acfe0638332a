#include "platform/metrics/gather_sort.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

namespace platform::metrics {
namespace {

// Puts `items[order[i]]` at position i, in place, cycle by cycle; leaves
// `order` as the identity.
template <typename Items>
void ApplyOrder(std::vector<uint32_t>& order, Items& items) {
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    typename Items::value_type held = std::move(items[start]);
    size_t to = start;
    while (order[to] != start) {
      const size_t from = order[to];
      items[to] = std::move(items[from]);
      order[to] = static_cast<uint32_t>(to);
      to = from;
    }
    items[to] = std::move(held);
    order[to] = static_cast<uint32_t>(to);
  }
}

// Sorting 50,000 series makes about a million comparisons; chasing each
// series' label strings through the heap for every one of them would cost
// more than the rest of the gather. So each series' label values are first
// written, in order, into one contiguous key (each value with 0x00 escaped as
// 0x00 0xFF and ended by 0x00 0x00). Comparing two keys bytewise orders them
// exactly as LabelValuesLess orders the series. Then:
//  - a label whose value is the same in every series cannot decide the order
//    and is left out of the keys (tables of one engine and row format, say);
//  - the series of one family carry the same label names (the gather checks
//    it before sorting), so the label count, which leads LabelValuesLess, is
//    left out too unless the counts differ;
//  - keys are sorted eight bytes at a time, as numbers: by their first eight
//    bytes, then each run of ties by the next eight, and so on. Label values
//    share long beginnings ("schema_1", "table_12"), on which a bytewise
//    comparison would spend most of its time.
//  - each level keeps the order in which equal words arrived, and uses it:
//    series come grouped by their first labels (a scraper sends a schema's
//    tables together) and in a few sorted runs (a node lists "table_9" before
//    "table_10"), so most levels find their words sorted, in a few runs to
//    merge, or of a few values to deal out in order (a table's three size
//    components). Only a level with none of these is sorted afresh.
struct SortKey {
  uint64_t word;  // bytes [depth, depth + 8) of the key, big-endian, zero-padded
  uint32_t offset;
  uint32_t size;
  uint32_t index;
  uint8_t bucket;  // scratch of BucketByWord
  bool repeat;     // once sorted: the same key as the one before it
};

// The arena ends in this many spare bytes, so that a word is always loaded
// whole and the bytes past a key's end are masked off.
constexpr size_t kWordBytes = 8;

uint64_t WordAt(const SortKey& k, size_t depth, const char* base) {
  if (k.size <= depth) return 0;
  uint64_t word;
  std::memcpy(&word, base + k.offset + depth, kWordBytes);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  const size_t left = k.size - depth;
  if (left < kWordBytes) word &= ~uint64_t{0} << (8 * (kWordBytes - left));
  return word;
}

bool WordLess(const SortKey& a, const SortKey& b) { return a.word < b.word; }

// At most this many ascending runs are merged; more are sorted.
constexpr size_t kMostRunsToMerge = 8;
// At most this many distinct words are dealt out; more are sorted.
constexpr size_t kMostBuckets = 16;

// Merges the ascending runs of [begin, end) by word, each into the merged
// ones before it, through `scratch`. Stable.
void MergeRuns(SortKey* begin, SortKey* end, SortKey* scratch) {
  auto run_end = [end](SortKey* from) {
    while (from + 1 != end && !WordLess(from[1], from[0])) ++from;
    return from + 1;
  };
  SortKey* merged_end = run_end(begin);
  while (merged_end != end) {
    SortKey* next_end = run_end(merged_end);
    // What sorts before the run's first key stays where it is.
    SortKey* from = std::upper_bound(begin, merged_end, *merged_end, WordLess);
    SortKey* out = std::merge(from, merged_end, merged_end, next_end, scratch, WordLess);
    std::copy(scratch, out, from);
    merged_end = next_end;
  }
}

// Orders [begin, end) by word, keeping the order of equal words, when it
// holds at most kMostBuckets distinct words; false (and nothing moved) when
// it holds more.
bool BucketByWord(SortKey* begin, SortKey* end, SortKey* scratch) {
  uint64_t words[kMostBuckets];
  size_t counts[kMostBuckets] = {};
  size_t distinct = 0;
  for (SortKey* k = begin; k != end; ++k) {
    size_t b = 0;
    while (b < distinct && words[b] != k->word) ++b;
    if (b == distinct) {
      if (distinct == kMostBuckets) return false;
      words[distinct++] = k->word;
    }
    ++counts[b];
    k->bucket = static_cast<uint8_t>(b);
  }
  uint8_t order[kMostBuckets];
  for (size_t b = 0; b < distinct; ++b) order[b] = static_cast<uint8_t>(b);
  std::sort(order, order + distinct, [&words](uint8_t a, uint8_t b) { return words[a] < words[b]; });
  size_t start[kMostBuckets];
  size_t at = 0;
  for (size_t i = 0; i < distinct; ++i) {
    start[order[i]] = at;
    at += counts[order[i]];
  }
  for (SortKey* k = begin; k != end; ++k) scratch[start[k->bucket]++] = *k;
  std::copy(scratch, scratch + (end - begin), begin);
  return true;
}

// Sorts [begin, end), whose keys agree on their first `depth` bytes, and
// marks the repeats.
void SortKeys(SortKey* begin, SortKey* end, size_t depth, const char* base, SortKey* scratch) {
  bool all_done = true;
  size_t descents = 0;
  for (SortKey* k = begin; k != end; ++k) {
    if (k->size > depth) all_done = false;
    k->word = WordAt(*k, depth, base);
    if (k != begin && k->word < k[-1].word) ++descents;
  }
  if (all_done) {
    // Equal up to their ends: the shorter key is a prefix of the longer, and
    // keys of one size are the same key. The series that came first goes
    // first, whatever an earlier level's sort did to their order.
    std::sort(begin, end, [](const SortKey& a, const SortKey& b) {
      return a.size != b.size ? a.size < b.size : a.index < b.index;
    });
    for (SortKey* k = begin + 1; k != end; ++k) k->repeat = k->size == k[-1].size;
    return;
  }
  if (descents > 0) {
    if (descents < kMostRunsToMerge) {
      MergeRuns(begin, end, scratch);
    } else if (!BucketByWord(begin, end, scratch)) {
      std::sort(begin, end, WordLess);
    }
  }
  for (SortKey* run = begin; run != end;) {
    SortKey* run_end = run + 1;
    while (run_end != end && run_end->word == run->word) ++run_end;
    if (run_end - run > 1) SortKeys(run, run_end, depth + kWordBytes, base, scratch);
    run = run_end;
  }
}

// The label positions whose values go into the keys: those whose value
// differs between series; every one when the series' label counts differ
// (`*same_count` false), and a key then begins with its count.
std::vector<uint32_t> KeyPositions(const SeriesList& ms, bool* same_count) {
  const std::vector<LabelPair>& first = ms.front().labels;
  *same_count = true;
  std::vector<char> varies(first.size(), 0);
  for (const Metric& m : ms) {
    if (m.labels.size() != first.size()) {
      *same_count = false;
      break;
    }
    for (size_t l = 0; l < first.size(); ++l) {
      if (!varies[l] && m.labels[l].value != first[l].value) varies[l] = 1;
    }
  }
  std::vector<uint32_t> positions;
  for (size_t l = 0; l < first.size(); ++l) {
    if (varies[l]) positions.push_back(static_cast<uint32_t>(l));
  }
  return positions;
}

// Every series' sort key, written into one arena.
struct SeriesKeys {
  std::unique_ptr<char[]> arena;
  std::vector<SortKey> keys;
};

SeriesKeys MakeKeys(const SeriesList& ms, const std::vector<uint32_t>& positions, bool same_count) {
  auto for_each_key_value = [&positions, same_count](const Metric& m, const auto& f) {
    if (same_count) {
      for (uint32_t l : positions) f(m.labels[l].value);
    } else {
      for (const LabelPair& lp : m.labels) f(lp.value);
    }
  };
  // Sized exactly, then written in place; 0x00 is rare enough that its
  // escapes are looked for only when the sizing met one.
  size_t arena_size = kWordBytes;
  size_t nuls = 0;
  for (const Metric& m : ms) {
    if (!same_count) arena_size += 4;
    for_each_key_value(m, [&](const std::string& v) {
      arena_size += v.size() + 2;
      if (std::memchr(v.data(), '\0', v.size()) != nullptr) nuls += std::count(v.begin(), v.end(), '\0');
    });
  }
  arena_size += nuls;
  SeriesKeys out{std::make_unique_for_overwrite<char[]>(arena_size), std::vector<SortKey>(ms.size())};
  char* p = out.arena.get();
  for (size_t i = 0; i < ms.size(); ++i) {
    const char* const key = p;
    if (!same_count) {
      const size_t count = ms[i].labels.size();
      *p++ = static_cast<char>((count >> 24) & 0xFF);
      *p++ = static_cast<char>((count >> 16) & 0xFF);
      *p++ = static_cast<char>((count >> 8) & 0xFF);
      *p++ = static_cast<char>(count & 0xFF);
    }
    for_each_key_value(ms[i], [&p, nuls](const std::string& v) {
      if (nuls == 0) {
        std::memcpy(p, v.data(), v.size());
        p += v.size();
      } else {
        for (char c : v) {
          *p++ = c;
          if (c == '\0') *p++ = '\xff';
        }
      }
      *p++ = '\0';
      *p++ = '\0';
    });
    out.keys[i] = SortKey{0, static_cast<uint32_t>(key - out.arena.get()), static_cast<uint32_t>(p - key),
                          static_cast<uint32_t>(i), 0, false};
  }
  std::memset(p, 0, kWordBytes);
  return out;
}

}  // namespace

void SortSeries(SeriesList& ms, std::vector<char>* repeats) {
  if (std::is_sorted(ms.begin(), ms.end(), LabelValuesLess)) return;
  bool same_count = true;
  const std::vector<uint32_t> positions = KeyPositions(ms, &same_count);
  SeriesKeys keys = MakeKeys(ms, positions, same_count);
  {
    std::unique_ptr<SortKey[]> scratch = std::make_unique_for_overwrite<SortKey[]>(keys.keys.size());
    SortKeys(keys.keys.data(), keys.keys.data() + keys.keys.size(), 0, keys.arena.get(), scratch.get());
  }
  keys.arena.reset();
  repeats->resize(ms.size());
  std::vector<uint32_t> order(ms.size());
  for (size_t i = 0; i < keys.keys.size(); ++i) {
    order[i] = keys.keys[i].index;
    (*repeats)[i] = keys.keys[i].repeat;
  }
  keys.keys = {};
  // A sorted copy would be a second vector of the family's series.
  ApplyOrder(order, ms);
}


// Merges the sorted [begin, mid) into the sorted [mid, end), stable. A short
// run after a long one (the exporter's own families after a node's thousands)
// is put in place by binary search, each of its items costing a logarithm of
// the long run's comparisons: a linear merge compared it with every family
// it passed, and a few such runs were most of the sort.
template <typename Less>
void MergeRun(uint32_t* begin, uint32_t* mid, uint32_t* end, const Less& less) {
  const size_t before = static_cast<size_t>(mid - begin);
  const size_t run = static_cast<size_t>(end - mid);
  if (run * static_cast<size_t>(std::bit_width(before)) >= before + run) {
    std::inplace_merge(begin, mid, end, less);
    return;
  }
  // From the back: each item of the run, last first, takes its place after
  // every earlier item that is not greater, and the greater ones move up.
  uint32_t held[64];
  std::unique_ptr<uint32_t[]> heap;
  uint32_t* items = held;
  if (run > std::size(held)) {
    heap.reset(new uint32_t[run]);
    items = heap.get();
  }
  std::copy(mid, end, items);
  uint32_t* out = end;
  uint32_t* kept_end = mid;
  for (size_t j = run; j-- > 0;) {
    uint32_t* const at = std::upper_bound(begin, kept_end, items[j], less);
    out = std::move_backward(at, kept_end, out);
    *--out = items[j];
    kept_end = at;
  }
}

// Sorts positions, then moves each family into place: thousands of
// one-series families (one per status variable) made swapping whole families
// the larger part of the sort.
// Families often arrive as a few sorted runs (a node lists its variables
// mostly in order; collectors send theirs sorted): merging the runs costs
// about one comparison per family, where sorting them afresh was a fifth of a
// 2,000-row request's instructions.
std::vector<uint32_t> NameOrder(const std::vector<std::string_view>& names) {
  constexpr size_t kMostRunsToMerge = 8;
  std::vector<size_t> runs;  // where each run after the first begins
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] < names[i - 1]) runs.push_back(i);
  }
  if (runs.empty()) return {};
  std::vector<uint32_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto by_name = [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; };
  if (runs.size() <= kMostRunsToMerge) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const size_t end = r + 1 < runs.size() ? runs[r + 1] : order.size();
      MergeRun(order.data(), order.data() + runs[r], order.data() + end, by_name);
    }
  } else {
    std::sort(order.begin(), order.end(), by_name);
  }
  return order;
}

void SortFamilies(std::vector<MetricFamily>& families) {
  std::vector<std::string_view> names(families.size());
  for (size_t i = 0; i < families.size(); ++i) names[i] = families[i].name;
  std::vector<uint32_t> order = NameOrder(names);
  if (order.empty()) return;
  // A sorted copy would be a second vector of every family, and the heap of
  // a 20,000-row scrape grew by its size.
  ApplyOrder(order, families);
}

}  // namespace platform::metrics
