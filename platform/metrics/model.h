// The exposition data model: what a gather produces and an encoder writes.
//
// A MetricFamily is every series of one metric name; a Metric is one series.
// The types are plain values so that 50,000 series cost one allocation each
// (the label vector); label names and values of up to 15 bytes live inside
// the strings themselves. A family's name and help are shared with the
// description it was gathered from, not copied.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

// One byte, so that a ConstMetric has room beside it for its name's hash.
enum class MetricType : uint8_t { kCounter, kGauge, kSummary, kUntyped };

// "counter", "gauge", "summary", "untyped": the words of the text format.
std::string_view MetricTypeName(MetricType type);

// An immutable string held by reference: copying one costs a count, not an
// allocation and a copy of its bytes. A gather names thousands of families
// (one per status variable) with the name and help of their descriptions;
// copying both into every family was two allocations a family and about a
// seventh of a status request's instructions.
class SharedString {
 public:
  SharedString() = default;
  // Owns a copy of `s`.
  SharedString(std::string s);  // NOLINT: implicit, so families read as plain values
  SharedString(const char* s) : SharedString(std::string(s)) {}  // NOLINT
  SharedString(std::string_view s) : SharedString(std::string(s)) {}  // NOLINT
  // `s`, which `owner` keeps alive (a member of it, say).
  template <typename Owner>
  SharedString(const std::shared_ptr<Owner>& owner, const std::string& s) : s_(owner, &s) {}

  const std::string& str() const { return s_ ? *s_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.s_ == b.s_ || a.str() == b.str();
  }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
    return std::string_view(a.str()) <=> std::string_view(b.str());
  }
  friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) {
    return std::string_view(a.str()) <=> b;
  }
  friend std::string operator+(const SharedString& a, std::string_view b) {
    std::string s = a.str();
    s.append(b);
    return s;
  }
  friend std::string operator+(std::string_view a, const SharedString& b) {
    std::string s(a);
    s.append(b.str());
    return s;
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedString& s);

 private:
  static const std::string& Empty();
  std::shared_ptr<const std::string> s_;
};

struct LabelPair {
  LabelPair() = default;
  // So that a vector of pairs can make each in place (emplace_back), its
  // strings copied straight from wherever name and value are.
  LabelPair(std::string_view n, std::string_view v) : name(n), value(v) {}

  std::string name;
  std::string value;

  bool operator==(const LabelPair&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;

  bool operator==(const Quantile&) const = default;
};

// One series. `labels` are sorted by name. A counter, gauge or untyped series
// uses `value`; a summary uses `sample_count`, `sample_sum` and `quantiles`
// (sorted by quantile). Which applies is the family's type. `timestamp_ms`,
// milliseconds since the epoch, is written only when not 0: a series that
// carries the time its source recorded rather than the time of the scrape.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  int64_t timestamp_ms = 0;  // last, so that brace-made series keep their meaning
};

// The series of one family, as a vector of them. A status scrape makes a
// family per row, each of one series: that series lives inside the list, and
// only a second one takes the heap, where a vector per family had been an
// allocation and a free per series, a tenth of such a request.
class SeriesList {
 public:
  using value_type = Metric;
  using iterator = Metric*;
  using const_iterator = const Metric*;

  SeriesList() = default;
  SeriesList(std::initializer_list<Metric> metrics);
  SeriesList(const SeriesList& other);
  // Inline: families move in their thousands while a gather merges them.
  SeriesList(SeriesList&& other) noexcept
      : one_(std::move(other.one_)),
        many_(std::move(other.many_)),
        has_one_(std::exchange(other.has_one_, false)) {}
  SeriesList& operator=(const SeriesList& other);
  SeriesList& operator=(SeriesList&& other) noexcept {
    one_ = std::move(other.one_);
    many_ = std::move(other.many_);
    has_one_ = std::exchange(other.has_one_, false);
    return *this;
  }

  size_t size() const { return many_ ? many_->size() : (has_one_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return many_ ? many_->capacity() : 1; }
  Metric* data() { return many_ ? many_->data() : &one_; }
  const Metric* data() const { return many_ ? many_->data() : &one_; }
  Metric* begin() { return data(); }
  Metric* end() { return data() + size(); }
  const Metric* begin() const { return data(); }
  const Metric* end() const { return data() + size(); }
  Metric& operator[](size_t i) { return data()[i]; }
  const Metric& operator[](size_t i) const { return data()[i]; }
  // REQUIRES: i < size() (checked: an out-of-range index ends the process).
  const Metric& at(size_t i) const;
  Metric& front() { return data()[0]; }
  const Metric& front() const { return data()[0]; }
  Metric& back() { return data()[size() - 1]; }
  const Metric& back() const { return data()[size() - 1]; }

  void reserve(size_t n) {
    if (many_ || n > 1) ReserveMany(n);
  }
  void push_back(const Metric& m) { push_back(Metric(m)); }
  void push_back(Metric&& m) {
    if (!many_ && !has_one_) {
      one_ = std::move(m);
      has_one_ = true;
      return;
    }
    PushBackMany(std::move(m));
  }
  template <typename... Args>
  Metric& emplace_back(Args&&... args) {
    push_back(Metric{std::forward<Args>(args)...});
    return back();
  }
  // Shrinks or grows to `n`, new series made empty.
  void resize(size_t n);
  void clear();
  // Moves every series of `other` to the end of this list.
  void Append(SeriesList&& other);
  // Empties the list and gives back its memory, the labels' too: an encoder
  // frees each family's series once written. Inline, as one series without
  // labels has nothing to give back.
  void Release() {
    if (many_ || one_.labels.capacity() != 0 || one_.quantiles.capacity() != 0) {
      *this = SeriesList();
    }
    has_one_ = false;
  }

 private:
  // Moves the inline series, if any, to the heap, with room for `n`.
  void ToHeap(size_t n);
  // push_back of a second or later series.
  void PushBackMany(Metric&& m);
  void ReserveMany(size_t n);

  // A pointer rather than a vector, so that a family of one series is 16
  // bytes smaller: a gather holds 20,000 of them while the body is written.
  Metric one_;                                 // the only series, when !many_ && has_one_
  std::unique_ptr<std::vector<Metric>> many_;  // every series, when not null
  bool has_one_ = false;
};

struct MetricFamily {
  SharedString name;
  SharedString help;
  MetricType type = MetricType::kUntyped;
  SeriesList metrics;  // sorted by label values after a gather
};

// The order of series within a family: by the number of labels, then by the
// label values in label-name order. Gathers sort with it.
bool LabelValuesLess(const Metric& a, const Metric& b);
// True when both series carry the same label names (values may differ).
bool SameLabelNames(const Metric& a, const Metric& b);

// `name{a="x",b="y"}`, the form in which error texts name a series.
std::string SeriesText(std::string_view name, const Metric& metric);

}  // namespace platform::metrics
