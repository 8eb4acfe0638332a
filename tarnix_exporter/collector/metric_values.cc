#include "tarnix_exporter/collector/metric_values.h"

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/log/log.h"
#include "platform/metrics/collector.h"

namespace tarnix::collector {

namespace {

constexpr char kNamespace[] = "tarnix";

// Built once, before the first request; RE2 matching is safe from any thread.
const re2::RE2& sloppyNumberRE() {
  static const re2::RE2 re(R"(^(\-?[0-9]+(\.[0-9]+)?)(( ms)|(( \([\+\-]\d+\.?\d+\))? MB))?$)");
  return re;
}

}  // namespace

ScrapeMetricQuery::ScrapeMetricQuery(std::string query, std::string subsystem, std::string id,
                                     std::string desc, Role on_roles)
    : Query(std::move(query)),
      Subsystem(std::move(subsystem)),
      ID(std::move(id)),
      Desc(std::move(desc)),
      OnRoles(on_roles) {}

std::vector<ScrapeMetricQuery> MetricQueryRecords() {
  return {
      ScrapeMetricQuery(
          "SELECT variable_name as _metric, variable_value as _value "
          "FROM information_schema.global_status "
          "WHERE variable_name like 'Successful%' or variable_name like 'Failed_%' "
          "or variable_name like 'Bytes_%' or variable_name like 'Execution_time%' "
          "or variable_name like 'Transaction_%time' or variable_name like 'Row_lock%' "
          "or variable_name like 'Connections%'",
          "counter", "global_status_counting_vars",
          "Collect counting variables from INFORMATION_SCHEMA.GLOBAL_STATUS", kRoleMask),
      ScrapeMetricQuery(
          "SELECT variable_name as _metric, variable_value as _value "
          "FROM information_schema.global_status "
          "WHERE variable_name like 'Workload%' or variable_name like 'Columnstore%' "
          "or variable_name like 'Threads%' or variable_name like '%_queue' "
          "or variable_name = 'Total_server_memory'",
          "gauge", "global_status_gauge_vars",
          "Collect gauging variables from INFORMATION_SCHEMA.GLOBAL_STATUS", kRoleMask),
      ScrapeMetricQuery("SHOW VARIABLES", "variable", "show_variables",
                        "Collector from SHOW VARIABLES", kRoleMask),
      ScrapeMetricQuery("SHOW STATUS EXTENDED", "status", "show_status_extended",
                        "Collect from SHOW STATUS EXTENDED", kRoleMask),
      ScrapeMetricQuery("SHOW WORKLOAD MANAGEMENT STATUS", "workload_management",
                        "show_workload_management_status",
                        "Collect from SHOW WORKLOAD MANAGEMENT STATUS",
                        kRoleChildAggregator | kRoleMasterAggregator),
  };
}

platform::metrics::DescPtr newVariableDesc(const std::string& name, const std::string& subsystem,
                                           const std::string& help,
                                           std::vector<std::string> variable_labels,
                                           std::map<std::string, std::string> const_labels) {
  // An empty name names nothing: the description gets an empty, invalid name
  // rather than the bare "tarnix_<subsystem>".
  std::string fq_name = name.empty() ? "" : platform::metrics::BuildFQName(kNamespace, subsystem, name);
  return platform::metrics::Desc::New(std::move(fq_name), help, std::move(variable_labels),
                                      std::move(const_labels));
}

std::string cleanVar(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ') {
      out.push_back('_');
    } else if (c != '(' && c != ')') {
      out.push_back(c);
    }
  }
  return out;
}

platform::Result<double> ParseFloat64(std::string_view text) {
  std::string s(text);
  auto fail = [&](const char* why) {
    return platform::Error("parsing \"" + s + "\": " + why);
  };
  // strtod skips leading blanks and stops early; both are syntax errors here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return fail("invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return fail("invalid syntax");
  // Underflow rounds towards zero and is no error; only an overflow is.
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  return v;
}

SloppyNumber ParseSloppyNumber(std::string_view value) {
  SloppyNumber out;
  const re2::RE2& re = sloppyNumberRE();
  constexpr int kGroups = 7;  // the whole match and its six groups
  re2::StringPiece groups[kGroups];
  if (!re.Match(re2::StringPiece(value.data(), value.size()), 0, value.size(),
                re2::RE2::ANCHOR_BOTH, groups, kGroups)) {
    return out;
  }
  out.matched = true;
  auto number = ParseFloat64(std::string_view(groups[1].data(), groups[1].size()));
  if (number.ok()) {
    out.value = *number;
    return out;
  }
  std::vector<std::string> all;
  for (const auto& g : groups) all.emplace_back(g.data(), g.size());
  out.error = platform::Error("theoretically impossible error parsing string \"" +
                              platform::log::FormatList(all) + "\": " + number.error().message());
  return out;
}

platform::Error ScrapeMetricQuery::Scrape(platform::sql::Pool& db,
                                          platform::metrics::MetricSink& ch) const {
  auto rows = db.Query(Query);
  if (!rows.ok()) {
    LOG_ERROR(rows.error().message());
    return rows.error();
  }
  while (rows->Next()) {
    if (rows->ColumnCount() != 2) {
      LOG_WARN("expected 2 columns, got " + std::to_string(rows->ColumnCount()));
      continue;
    }
    auto variable = rows->ReadText(0);
    if (!variable.ok()) {
      LOG_WARN(variable.error().message());
      continue;
    }
    auto value = rows->ReadText(1);
    if (!value.ok()) {
      LOG_WARN(value.error().message());
      continue;
    }
    SloppyNumber number = ParseSloppyNumber(*value);
    if (!number.matched) continue;
    if (number.error) {
      LOG_ERROR(number.error.message());
      continue;
    }
    auto desc = newVariableDesc(cleanVar(*variable), Subsystem, *variable, {}, {});
    if (desc->error()) {
      LOG_WARN("skipping variable " + platform::log::Quote(*variable) + ": " +
               desc->error().message());
      continue;
    }
    ch.Send(platform::metrics::NewConstMetric(desc, platform::metrics::ValueType::kGauge,
                                              number.value, {}));
  }
  return platform::Error();
}

}  // namespace tarnix::collector
