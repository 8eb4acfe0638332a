#include "platform/metrics/model.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "platform/base/no_destructor.h"

namespace platform::metrics {

SharedString::SharedString(std::string s) : s_(std::make_shared<const std::string>(std::move(s))) {}

const std::string& SharedString::Empty() {
  static const platform::NoDestructor<std::string> kEmpty;
  return *kEmpty;
}

std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.str(); }

SeriesList::SeriesList(std::initializer_list<Metric> metrics) {
  reserve(metrics.size());
  for (const Metric& m : metrics) push_back(m);
}

SeriesList::SeriesList(const SeriesList& other)
    : one_(other.one_),
      many_(other.many_ ? std::make_unique<std::vector<Metric>>(*other.many_) : nullptr),
      has_one_(other.has_one_) {}

SeriesList& SeriesList::operator=(const SeriesList& other) {
  if (this != &other) *this = SeriesList(other);
  return *this;
}

const Metric& SeriesList::at(size_t i) const {
  if (i >= size()) std::abort();
  return data()[i];
}

void SeriesList::ToHeap(size_t n) {
  many_ = std::make_unique<std::vector<Metric>>();
  many_->reserve(std::max<size_t>(n, 2));
  if (has_one_) many_->push_back(std::move(one_));
  one_ = Metric();
  has_one_ = false;
}

void SeriesList::ReserveMany(size_t n) {
  if (many_) {
    many_->reserve(n);
  } else if (n > 1) {
    ToHeap(n);
  }
}

void SeriesList::PushBackMany(Metric&& m) {
  if (!many_) ToHeap(2);
  many_->push_back(std::move(m));
}

void SeriesList::resize(size_t n) {
  if (!many_ && n > 1) ToHeap(n);
  if (many_) {
    many_->resize(n);
    return;
  }
  // A series made anew is empty, and one dropped gives back its labels.
  if ((n == 1) != has_one_) one_ = Metric();
  has_one_ = n == 1;
}

void SeriesList::clear() { resize(0); }

void SeriesList::Append(SeriesList&& other) {
  reserve(size() + other.size());
  for (Metric& m : other) push_back(std::move(m));
  other.clear();
}

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

bool LabelValuesLess(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  return false;
}

bool SameLabelNames(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return false;
  }
  return true;
}

std::string SeriesText(std::string_view name, const Metric& metric) {
  std::string s(name);
  s += '{';
  for (size_t i = 0; i < metric.labels.size(); ++i) {
    if (i > 0) s += ',';
    s += metric.labels[i].name;
    s += "=\"";
    s += metric.labels[i].value;
    s += '"';
  }
  s += '}';
  return s;
}

}  // namespace platform::metrics
