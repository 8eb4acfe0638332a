#include "platform/metrics/desc.h"

#include <algorithm>
#include <set>

namespace platform::metrics {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Separates the parts of ids and dimension keys; cannot occur in valid UTF-8.
constexpr char kSep = '\xff';

}  // namespace

std::string BuildFQName(std::string_view name_space, std::string_view subsystem,
                        std::string_view name) {
  std::string out;
  for (std::string_view part : {name_space, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

std::shared_ptr<const Desc> Desc::New(std::string fq_name, std::string help,
                                      std::vector<std::string> variable_labels,
                                      std::map<std::string, std::string> const_labels) {
  auto d = std::make_shared<Desc>(Key());
  d->fq_name_ = std::move(fq_name);
  d->help_ = std::move(help);
  d->variable_labels_ = std::move(variable_labels);
  d->const_labels_ = std::move(const_labels);

  if (!IsValidMetricName(d->fq_name_)) {
    d->error_ = Error("\"" + d->fq_name_ + "\" is not a valid metric name");
    return d;
  }
  std::set<std::string> seen;
  for (const auto& [name, value] : d->const_labels_) {
    if (!IsValidLabelName(name)) {
      d->error_ = Error("\"" + name + "\" is not a valid label name for metric \"" + d->fq_name_ + "\"");
      return d;
    }
    if (!IsValidUtf8(value)) {
      d->error_ = Error("label value of \"" + name + "\" is not valid UTF-8 for metric \"" +
                        d->fq_name_ + "\"");
      return d;
    }
    seen.insert(name);
  }
  for (const auto& name : d->variable_labels_) {
    if (!IsValidLabelName(name)) {
      d->error_ = Error("\"" + name + "\" is not a valid label name for metric \"" + d->fq_name_ + "\"");
      return d;
    }
    if (!seen.insert(name).second) {
      d->error_ = Error("duplicate label name \"" + name + "\" for metric \"" + d->fq_name_ + "\"");
      return d;
    }
  }

  for (const auto& [name, value] : d->const_labels_) {
    d->sorted_labels_.push_back(Slot{name, kConst, value});
  }
  for (size_t i = 0; i < d->variable_labels_.size(); ++i) {
    d->sorted_labels_.push_back(Slot{d->variable_labels_[i], i, std::string()});
  }
  std::sort(d->sorted_labels_.begin(), d->sorted_labels_.end(),
            [](const Slot& a, const Slot& b) { return a.name < b.name; });
  return d;
}

std::string Desc::id() const {
  std::string id = fq_name_;
  for (const auto& [name, value] : const_labels_) {
    id += kSep;
    id += value;
  }
  return id;
}

std::string Desc::dimensions() const {
  std::string dims = help_;
  for (const Slot& slot : sorted_labels_) {  // sorted by name
    dims += kSep;
    dims += slot.name;
  }
  return dims;
}

std::string Desc::DebugString() const {
  std::string s = "Desc{fqName: \"" + fq_name_ + "\", help: \"" + help_ + "\", constLabels: {";
  bool first = true;
  for (const auto& [name, value] : const_labels_) {
    if (!first) s += ",";
    first = false;
    s += name + "=\"" + value + "\"";
  }
  s += "}, variableLabels: [";
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i > 0) s += " ";
    s += variable_labels_[i];
  }
  s += "]}";
  return s;
}

}  // namespace platform::metrics
