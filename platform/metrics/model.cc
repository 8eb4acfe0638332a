#include "platform/metrics/model.h"

#include <ostream>

#include "platform/base/no_destructor.h"

namespace platform::metrics {

SharedString::SharedString(std::string s) : s_(std::make_shared<const std::string>(std::move(s))) {}

const std::string& SharedString::Empty() {
  static const platform::NoDestructor<std::string> empty;
  return *empty;
}

std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.str(); }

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
