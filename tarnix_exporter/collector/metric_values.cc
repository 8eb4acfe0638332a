#include "tarnix_exporter/collector/metric_values.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/base/strings.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"

namespace tarnix::collector {

namespace {

constexpr char kNamespace[] = "tarnix";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at the start of `s`.
size_t Digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

// Digits "d+[.d+]" as a double when that takes one division: the digits
// read as an integer of at most 2^53 and at most 22 of them after the dot,
// so that both it and the power of ten are exact doubles and the division,
// rounded once, gives the correctly rounded value (as strtod). A status
// row's value nearly always fits; from_chars costs three times as much.
bool ExactDecimal(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kMostExact = uint64_t{1} << 53;
  uint64_t m = 0;
  size_t decimals = 0;
  bool dot = false;
  for (char c : s) {
    if (c == '.') {
      dot = true;
      continue;
    }
    if (m >= kMostExact / 10 + 1) return false;  // the next digit may pass 2^53
    m = m * 10 + static_cast<uint64_t>(c - '0');
    decimals += dot;
  }
  if (m > kMostExact || decimals >= std::size(kPow10)) return false;
  *out = static_cast<double>(m) / kPow10[decimals];
  return true;
}

// A value that is only "-?d+(.d+)?" with at most 15 digits, status rows
// nearly always, in one pass: the digits read as an integer below 10^15 and
// one division by an exact power of ten give the correctly rounded value, as
// ExactDecimal does. False, with `out` untouched, for anything else (units,
// longer numbers, no number), which the full match then reads.
bool ReadPlainNumber(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  uint64_t m = 0;
  const char* const int_start = p;
  for (; p != end && IsDigit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
  const ptrdiff_t int_digits = p - int_start;
  if (int_digits == 0) return false;
  ptrdiff_t decimals = 0;
  if (p != end && *p == '.') {
    const char* const frac_start = ++p;
    for (; p != end && IsDigit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
    decimals = p - frac_start;
    if (decimals == 0) return false;
  }
  if (p != end || int_digits + decimals > 15) return false;
  const double v = static_cast<double>(m) / kPow10[decimals];
  *out = negative ? -v : v;
  return true;
}

// The delta of " (+d.d) MB": a sign, digits, an optional dot, digits, where
// the two digit runs hold at least one digit each.
bool IsDelta(std::string_view s) {
  if (s.size() < 5 || s.substr(0, 2) != " (" || s.back() != ')') return false;
  if (s[2] != '+' && s[2] != '-') return false;
  std::string_view body = s.substr(3, s.size() - 4);
  const size_t dot = body.find('.');
  if (dot == std::string_view::npos) return body.size() >= 2 && Digits(body) == body.size();
  std::string_view head = body.substr(0, dot), tail = body.substr(dot + 1);
  return !head.empty() && !tail.empty() && Digits(head) == head.size() &&
         Digits(tail) == tail.size();
}

// The value pattern
//   ^(\-?[0-9]+(\.[0-9]+)?)(( ms)|(( \([\+\-]\d+\.?\d+\))? MB))?$
// matched by hand: every status and variable row goes through it, and a
// regular-expression engine took a third of a small request's CPU. Fills the
// whole match and the six groups as the pattern would (empty when a group
// takes no part).
bool MatchSloppyNumber(std::string_view s, std::string_view groups[7]) {
  size_t pos = s.size() > 0 && s[0] == '-' ? 1 : 0;
  const size_t int_digits = Digits(s.substr(pos));
  if (int_digits == 0) return false;
  pos += int_digits;
  if (pos < s.size() && s[pos] == '.') {
    const size_t frac = Digits(s.substr(pos + 1));
    if (frac == 0) return false;
    groups[2] = s.substr(pos, frac + 1);
    pos += frac + 1;
  }
  groups[0] = s;
  groups[1] = s.substr(0, pos);
  const std::string_view rest = s.substr(pos);
  if (rest.empty()) return true;
  if (rest == " ms") {
    groups[3] = groups[4] = rest;
    return true;
  }
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " MB") {
    const std::string_view delta = rest.substr(0, rest.size() - 3);
    if (!delta.empty() && !IsDelta(delta)) return false;
    groups[3] = groups[5] = rest;
    groups[6] = delta;
    return true;
  }
  return false;
}

}  // namespace

ScrapeMetricQuery::ScrapeMetricQuery(std::string query, std::string subsystem, std::string id,
                                     std::string desc, RoleSet on_roles)
    : query(std::move(query)),
      subsystem(std::move(subsystem)),
      id(std::move(id)),
      description(std::move(desc)),
      on_roles(on_roles),
      // The member: the parameter of the same name has been moved from.
      descs_(std::make_shared<VariableDescCache>(this->subsystem)) {}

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

platform::metrics::DescPtr NewVariableDesc(const std::string& name, const std::string& subsystem,
                                           const std::string& help,
                                           std::vector<std::string> variable_labels,
                                           std::map<std::string, std::string> const_labels) {
  // An empty name names nothing: the description gets an empty, invalid name
  // rather than the bare "tarnix_<subsystem>".
  std::string fq_name = name.empty() ? "" : platform::metrics::BuildFqName(kNamespace, subsystem, name);
  return platform::metrics::Desc::New(std::move(fq_name), help, std::move(variable_labels),
                                      std::move(const_labels));
}

std::string CleanVar(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ') {
      out.push_back('_');
    } else if (c != '(' && c != ')') {
      out.push_back(platform::AsciiLower(c));
    }
  }
  return out;
}

platform::Result<double> ParseFloat64(std::string_view text) {
  // Plain decimals ("-12", "1000.5"), which is what status rows hold, go
  // through from_chars: correctly rounded like strtod, without its locale
  // and the copy it needs for a terminating NUL.
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t int_digits = Digits(text.substr(sign));
  if (int_digits > 0) {
    size_t end = sign + int_digits;
    if (end < text.size() && text[end] == '.') end += 1 + Digits(text.substr(end + 1));
    double v = 0;
    if (end == text.size() && text.back() != '.') {
      if (ExactDecimal(text.substr(sign), &v)) return sign ? -v : v;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && ptr == text.data() + text.size()) return v;
    }
  }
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
  if (ReadPlainNumber(value, &out.value)) {
    out.matched = true;
    return out;
  }
  std::string_view groups[7];  // the whole match and its six groups
  if (!MatchSloppyNumber(value, groups)) return out;
  out.matched = true;
  // The match already holds "-?d+(.d+)?", so the common case needs neither
  // ParseFloat64's second scan nor its Result.
  const std::string_view digits = groups[1];
  const bool negative = digits[0] == '-';
  if (double v = 0; ExactDecimal(digits.substr(negative ? 1 : 0), &v)) {
    out.value = negative ? -v : v;
    return out;
  }
  auto number = ParseFloat64(digits);
  if (number.ok()) {
    out.value = *number;
    return out;
  }
  std::vector<std::string> all;
  for (std::string_view g : groups) all.emplace_back(g);
  out.error = platform::Error("theoretically impossible error parsing string \"" +
                              platform::log::FormatList(all) + "\": " + number.error().message());
  return out;
}

platform::Error ScrapeMetricQuery::Scrape(platform::sql::Pool& db,
                                          platform::metrics::MetricSink& ch) const {
  auto rows = db.Query(query);
  if (!rows.ok()) {
    LOG_ERROR(rows.error().message());
    return rows.error();
  }
  VariableDescCache::Walk walk(*descs_);
  // Series go on in batches: each sink on the way takes its lock once a
  // batch, not once a row.
  constexpr size_t kBatch = 64;
  std::vector<platform::metrics::ConstMetric> batch;
  batch.reserve(kBatch);
  auto flush = [&batch, &ch] {
    if (batch.empty()) return;
    ch.SendAll(batch);
    batch.clear();
  };
  while (rows->Next()) {
    if (rows->ColumnCount() != 2) {
      LOG_WARN("expected 2 columns, got " + std::to_string(rows->ColumnCount()));
      continue;
    }
    // Views into the row: copying two short texts per row showed in the
    // profile. A NULL goes through ReadText for its error.
    const std::optional<std::string_view> variable = rows->Raw(0);
    const std::optional<std::string_view> value = rows->Raw(1);
    if (!variable || !value) {
      LOG_WARN(rows->ReadText(variable ? 1 : 0).error().message());
      continue;
    }
    SloppyNumber number = ParseSloppyNumber(*value);
    if (!number.matched) continue;
    if (!number.error.ok()) {
      LOG_ERROR(number.error.message());
      continue;
    }
    platform::metrics::DescPtr desc = walk.Get(*variable);
    if (!desc->error().ok()) {
      LOG_WARN("skipping variable " + platform::Quote(*variable) + ": " +
               desc->error().message());
      continue;
    }
    // A variable's description has no labels and is valid (checked above),
    // so the series is made directly, as NewConstMetric would make it.
    platform::metrics::ConstMetric& series = batch.emplace_back();
    series.desc = std::move(desc);
    series.type = platform::metrics::MetricType::kGauge;
    series.metric.value = number.value;
    if (batch.size() == kBatch) flush();
  }
  // A result that ended on an error is this scraper's failure; the series
  // of the rows before the cut are sent all the same.
  flush();
  walk.Finish(rows->Err().ok());
  if (platform::Error err = rows->Err(); !err.ok()) return err;
  return platform::Error();
}

}  // namespace tarnix::collector
