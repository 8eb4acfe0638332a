#include "platform/metrics/desc.h"

#include <algorithm>
#include <set>

#include "platform/base/no_destructor.h"

namespace platform::metrics {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Separates the parts of ids and dimension keys; cannot occur in valid UTF-8.
constexpr char kSep = '\xff';

}  // namespace

std::string BuildFqName(std::string_view name_space, std::string_view subsystem,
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

const Desc::Labels& Desc::NoLabels() {
  // Made on first use, never destroyed: descriptions are made and read
  // during static initialisation and exit too.
  static const platform::NoDestructor<Labels> kNone;
  return *kNone;
}

std::shared_ptr<const Desc> Desc::New(std::string fq_name, std::string help,
                                      std::vector<std::string> variable_labels,
                                      std::map<std::string, std::string> const_labels) {
  auto d = std::make_shared<Desc>(Key());
  d->fq_name_ = std::move(fq_name);
  d->help_ = std::move(help);
  auto labels = std::make_unique<Labels>();
  labels->variable_labels = std::move(variable_labels);
  labels->const_labels = std::move(const_labels);
  labels->error = Check(d->fq_name_, labels->const_labels, labels->variable_labels);
  if (labels->error.ok()) {
    for (const auto& [name, value] : labels->const_labels) {
      labels->sorted_labels.push_back(Slot{name, kConst, value});
    }
    for (size_t i = 0; i < labels->variable_labels.size(); ++i) {
      labels->sorted_labels.push_back(Slot{labels->variable_labels[i], i, std::string()});
    }
    std::sort(labels->sorted_labels.begin(), labels->sorted_labels.end(),
              [](const Slot& a, const Slot& b) { return a.name < b.name; });
  }
  if (!labels->error.ok() || !labels->const_labels.empty() || !labels->variable_labels.empty()) {
    d->labels_ = std::move(labels);
  }
  return d;
}

Error Desc::Check(const std::string& fq_name, const std::map<std::string, std::string>& const_labels,
                  const std::vector<std::string>& variable_labels) {
  if (!IsValidMetricName(fq_name)) return Error("\"" + fq_name + "\" is not a valid metric name");
  std::set<std::string> seen;
  for (const auto& [name, value] : const_labels) {
    if (!IsValidLabelName(name)) {
      return Error("\"" + name + "\" is not a valid label name for metric \"" + fq_name + "\"");
    }
    if (!IsValidUtf8(value)) {
      return Error("label value of \"" + name + "\" is not valid UTF-8 for metric \"" + fq_name + "\"");
    }
    seen.insert(name);
  }
  for (const auto& name : variable_labels) {
    if (!IsValidLabelName(name)) {
      return Error("\"" + name + "\" is not a valid label name for metric \"" + fq_name + "\"");
    }
    if (!seen.insert(name).second) {
      return Error("duplicate label name \"" + name + "\" for metric \"" + fq_name + "\"");
    }
  }
  return Error();
}

std::string Desc::id() const {
  std::string id = fq_name_;
  for (const auto& [name, value] : const_labels()) {
    id += kSep;
    id += value;
  }
  return id;
}

std::string Desc::dimensions() const {
  std::string dims = help_;
  for (const Slot& slot : sorted_labels()) {  // sorted by name
    dims += kSep;
    dims += slot.name;
  }
  return dims;
}

std::string Desc::DebugString() const {
  std::string s = "Desc{fqName: \"" + fq_name_ + "\", help: \"" + help_ + "\", constLabels: {";
  bool first = true;
  for (const auto& [name, value] : const_labels()) {
    if (!first) s += ",";
    first = false;
    s += name + "=\"" + value + "\"";
  }
  s += "}, variableLabels: [";
  const auto& variable = variable_labels();
  for (size_t i = 0; i < variable.size(); ++i) {
    if (i > 0) s += " ";
    s += variable[i];
  }
  s += "]}";
  return s;
}

}  // namespace platform::metrics
