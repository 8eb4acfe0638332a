// Desc: the description of a metric that a collector announces and that every
// series it sends carries: fully-qualified name, help, constant labels and the
// names of the variable labels.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/utf8.h"

namespace platform::metrics {

// Joins the non-empty parts with "_": ("tarnix", "", "up") -> "tarnix_up".
std::string BuildFqName(std::string_view name_space, std::string_view subsystem,
                        std::string_view name);

// Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// Label names match [a-zA-Z_][a-zA-Z0-9_]* and do not begin with "__".
bool IsValidLabelName(std::string_view name);
// Label values must be valid UTF-8: platform::IsValidUtf8 (platform/base/utf8.h).

// Immutable once made; shared by every series made from it. A Desc whose
// parts are invalid (bad metric or label name, a label name given twice, a
// constant label value that is not UTF-8) is still made, but carries the
// reason in error(); every series made from it fails, and a registry refuses
// to register it. Being immutable, a Desc is safe to share between threads.
class Desc {
 public:
  // `const_labels` may be empty; `variable_labels` are in the order in which
  // label values are later given.
  static std::shared_ptr<const Desc> New(std::string fq_name, std::string help,
                                         std::vector<std::string> variable_labels,
                                         std::map<std::string, std::string> const_labels = {});

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::map<std::string, std::string>& const_labels() const { return labels().const_labels; }
  const std::vector<std::string>& variable_labels() const { return labels().variable_labels; }
  const platform::Error& error() const { return labels().error; }

  // Identity of the series space: name and constant label values. Two Descs
  // with equal ids describe the same metric. Made on demand: only
  // registration asks, and a collector may make a Desc per row.
  std::string id() const;
  // Help and every label name, sorted: Descs of one name must agree on it.
  std::string dimensions() const;

  // Every label (constant and variable) sorted by name. `variable_index` is
  // the position among the variable labels, or kConst for a constant label
  // whose value is `const_value`.
  static constexpr size_t kConst = static_cast<size_t>(-1);
  struct Slot {
    std::string name;
    size_t variable_index;
    std::string const_value;
  };
  const std::vector<Slot>& sorted_labels() const { return labels().sorted_labels; }

  // "Desc{fqName: \"x\", help: \"y\", constLabels: {a=\"b\"}, variableLabels: [c]}"
  std::string DebugString() const;

  // Only New makes Descs; the key lets it do so in one allocation with the
  // shared pointer's count.
  class Key {
    friend class Desc;
    Key() = default;
  };
  explicit Desc(Key) {}

 private:
  // What a description of a status variable lacks (labels, an error) lives
  // behind one pointer, null when all of it is empty: a node of 20,000
  // variables keeps 20,000 descriptions between scrapes, and these members
  // were more than half of each.
  struct Labels {
    std::map<std::string, std::string> const_labels;
    std::vector<std::string> variable_labels;
    platform::Error error;
    std::vector<Slot> sorted_labels;
  };
  const Labels& labels() const { return labels_ ? *labels_ : NoLabels(); }
  static const Labels& NoLabels();
  // Why a description with these parts is invalid, or success.
  static platform::Error Check(const std::string& fq_name,
                               const std::map<std::string, std::string>& const_labels,
                               const std::vector<std::string>& variable_labels);

  std::string fq_name_;
  std::string help_;
  std::unique_ptr<const Labels> labels_;
};

using DescPtr = std::shared_ptr<const Desc>;

}  // namespace platform::metrics
