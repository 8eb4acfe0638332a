#include "platform/metrics/series_check.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace platform::metrics {

namespace {

constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;

uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMul;
  return h ^ (h >> 29);
}

// The length goes in first, so that ("ab", "c") and ("a", "bc") differ.
uint64_t MixBytes(uint64_t h, std::string_view s) {
  h = Mix(h, s.size());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    h = Mix(h, word);
  }
  if (i < s.size()) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, s.size() - i);
    h = Mix(h, word);
  }
  return h;
}

// Error texts quote what a node sent: a few hundred bytes say enough.
std::string Shortened(std::string text) {
  constexpr size_t kMaxBytes = 300;
  if (text.size() > kMaxBytes) {
    text.resize(kMaxBytes);
    text += "...";
  }
  return text;
}

}  // namespace

uint64_t NameHash(std::string_view name) { return MixBytes(0, name); }

uint32_t FamilyHash(uint64_t h) {
  // The slot is taken from the low bits: let every byte reach them.
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdull;
  const auto folded = static_cast<uint32_t>(h ^ (h >> 32));
  return folded == 0 ? 1 : folded;  // 0 in a ConstMetric means not hashed
}

namespace {

uint64_t SeriesHashFrom(uint64_t name_hash, const Metric& metric) {
  uint64_t h = name_hash;
  for (const LabelPair& label : metric.labels) h = MixBytes(h, label.value);
  // A last avalanche, so that the low bits (the slot) depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// The series' hash, leaving its name's in the series for the gather.
uint64_t HashSeries(ConstMetric& metric) {
  const uint64_t name_hash = NameHash(metric.desc->fq_name());
  metric.name_hash = FamilyHash(name_hash);
  return SeriesHashFrom(name_hash, metric.metric);
}

}  // namespace

uint64_t SeriesHash(std::string_view name, const Metric& metric) { return SeriesHashFrom(NameHash(name), metric); }

SeriesCheck::SeriesCheck(MetricSink& next, size_t expected) : next_(next) {
  // At most half full once `expected` are in, as Seen keeps it.
  slots_.resize(std::bit_ceil(std::max<size_t>(64, 2 * (expected + 1))));
}

bool SeriesCheck::Seen(uint64_t hash) {
  if (hash == 0) hash = 1;
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<uint64_t> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t h : old) {
      if (h == 0) continue;
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == hash) return true;
    if (slots_[i] == 0) {
      slots_[i] = hash;
      ++size_;
      return false;
    }
  }
}

bool SeriesCheck::Admit(const ConstMetric& metric, uint64_t hash) {
  if (Seen(hash)) {
    if (repeated_++ == 0) first_repeat_ = Shortened(SeriesText(metric.desc->fq_name(), metric.metric));
    return false;
  }
  if (metric.mended_labels && mended_++ == 0) {
    first_mended_ = Shortened(SeriesText(metric.desc->fq_name(), metric.metric));
  }
  return true;
}

void SeriesCheck::Send(ConstMetric metric) {
  if (!metric.desc) {
    next_.Send(std::move(metric));
    return;
  }
  const uint64_t hash = HashSeries(metric);
  {
    platform::MutexLock lock(&mu_);
    if (!Admit(metric, hash)) return;
  }
  next_.Send(std::move(metric));
}

void SeriesCheck::SendAll(std::span<ConstMetric> metrics) {
  size_t kept = 0;
  {
    platform::MutexLock lock(&mu_);
    for (size_t i = 0; i < metrics.size(); ++i) {
      ConstMetric& m = metrics[i];
      // A series without a description goes on unchecked, as in Send.
      if (m.desc && !Admit(m, HashSeries(m))) continue;
      if (kept != i) metrics[kept] = std::move(m);
      ++kept;
    }
  }
  if (kept > 0) next_.SendAll(metrics.first(kept));
}

void SeriesCheck::Send(platform::Result<ConstMetric> metric) {
  if (metric.ok()) {
    Send(std::move(metric).value());
  } else {
    next_.Send(std::move(metric));
  }
}

size_t SeriesCheck::distinct() const {
  platform::MutexLock lock(&mu_);
  return size_;
}

size_t SeriesCheck::repeated() const {
  platform::MutexLock lock(&mu_);
  return repeated_;
}

size_t SeriesCheck::mended() const {
  platform::MutexLock lock(&mu_);
  return mended_;
}

platform::Error SeriesCheck::Faults() const {
  platform::MutexLock lock(&mu_);
  std::string text;
  if (repeated_ > 0) {
    text = std::to_string(repeated_) + " series repeated the name and label values of one sent before and " +
           (repeated_ == 1 ? "was" : "were") + " dropped, the first kept (first repeat: " + first_repeat_ + ")";
  }
  if (mended_ > 0) {
    if (!text.empty()) text += "; ";
    text += std::to_string(mended_) + " series had label values that are not valid UTF-8, sent with U+FFFD " +
            "in place of the invalid bytes (first: " + first_mended_ + ")";
  }
  return text.empty() ? platform::Error() : platform::Error(std::move(text));
}

}  // namespace platform::metrics
