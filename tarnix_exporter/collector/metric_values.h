// ScrapeMetricQuery: a scraper driven by a record whose query returns rows of
// (variable name, value). Every value that reads as a number becomes a gauge
// named after its variable. Also the description and name helpers that the
// other scrapers of the package share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/metrics/desc.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/variable_desc_cache.h"

namespace tarnix::collector {

// A record built once at start-up. The query's result has two text columns:
// variable name, then value.
class ScrapeMetricQuery : public Scraper {
 public:
  ScrapeMetricQuery(std::string query, std::string subsystem, std::string id, std::string desc,
                    RoleSet on_roles);

  std::string Help() const override { return description; }
  std::string Name() const override { return id; }
  // True when on_roles and role share a bit; role 0 is never accepted.
  bool RunOnRole(Role role) const override { return HasRole(on_roles, role); }
  // Rows that cannot be read, whose value is no number, or whose cleaned name
  // is no valid metric name are skipped (the last two silently and with a
  // warning naming the variable). Only a failing query is an error.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;

  const std::string query;
  const std::string subsystem;
  const std::string id;
  const std::string description;
  const RoleSet on_roles;

 private:
  // Shared by copies of the record: they scrape the same node's names.
  std::shared_ptr<VariableDescCache> descs_;
};

// The five records, in registry order: global_status_counting_vars,
// global_status_gauge_vars, show_variables, show_status_extended,
// show_workload_management_status.
std::vector<ScrapeMetricQuery> MetricQueryRecords();

// A description named "tarnix" + subsystem + name, joined by "_" (an empty
// subsystem is left out). Check the result's error() before use: a name
// made from node data may be invalid.
platform::metrics::DescPtr NewVariableDesc(const std::string& name, const std::string& subsystem,
                                           const std::string& help,
                                           std::vector<std::string> variable_labels,
                                           std::map<std::string, std::string> const_labels);

// Lower case; every blank becomes "_", every "(" and ")" is dropped.
std::string CleanVar(std::string_view name);

// The value pattern, as a regular expression. ParseSloppyNumber implements
// exactly this language by hand (a regular-expression match per row was a
// third of a small request's CPU); a test holds the two to the same answers.
inline constexpr char kSloppyNumberRe[] =
    R"(^(\-?[0-9]+(\.[0-9]+)?)(( ms)|(( \([\+\-]\d+\.?\d+\))? MB))?$)";

// What a value text of a status or variable row reads as.
struct SloppyNumber {
  bool matched = false;     // false: not a number of the accepted forms
  double value = 0;         // when matched and error is empty
  platform::Error error;    // matched, but the number does not fit a double
};
// Matches `value` against the value pattern: an optional "-", digits, an
// optional fraction, then optionally " ms", " MB" or " (+d.d) MB" with a
// signed delta of at least two digits. The unit is dropped, never converted.
// A match that cannot be converted (too large for a double) is an error: the
// pattern promised a number, so it points at a pattern that is too loose.
SloppyNumber ParseSloppyNumber(std::string_view value);

// A decimal floating-point text read as a double: the whole text must be a
// number (no surrounding blanks). The error quotes the text and tells a
// magnitude too large for a double apart from a text that is no number.
platform::Result<double> ParseFloat64(std::string_view text);

}  // namespace tarnix::collector
