#include "tarnix_exporter/collector/custom_collector.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/strings.h"
#include "platform/log/log.h"
#include "platform/metrics/desc.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/collector/custom_collector_file.h"

namespace tarnix::collector {
namespace {

namespace metrics = platform::metrics;
using platform::Error;
using platform::Result;

// The turn of the custom collectors that share one pool: one collector's
// ROLLBACK must not end another's transaction before its query ran.
std::shared_ptr<std::mutex> TurnOf(const platform::sql::Pool* pool) {
  static std::mutex mu;
  static std::map<const platform::sql::Pool*, std::weak_ptr<std::mutex>> turns;
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = turns.begin(); it != turns.end();) {
    it = it->second.expired() ? turns.erase(it) : std::next(it);
  }
  std::weak_ptr<std::mutex>& slot = turns[pool];
  std::shared_ptr<std::mutex> turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

// A read-only transaction around a collector's queries, rolled back when it
// goes: the statement check cannot see what a stored function does, and
// inside it a write fails on the node. The request's pool holds one
// connection, so the queries run on the connection that began it; only when
// that connection is replaced in between (its lifetime ran out, the node
// closed it) do they run on a new one outside the transaction, since a pool
// cannot hold one connection for a caller across statements.
class ReadOnlyTransaction {
 public:
  ReadOnlyTransaction(platform::sql::Pool& db, const platform::Deadline& deadline)
      : db_(db), deadline_(deadline), turn_(TurnOf(&db)), lock_(*turn_) {
    auto begun = db_.Query("START TRANSACTION READ ONLY", deadline_);
    if (begun.ok()) {
      open_ = true;
      return;
    }
    // "Error <number>: ..." is the node's own answer (pool.h): it does not
    // know read-only transactions; anything else is a failure to reach it.
    if (begun.error().message().rfind("Error ", 0) != 0) {
      err_ = begun.error().Wrap("starting a read-only transaction: ");
      return;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      LOG_WARN("The node refuses read-only transactions (" + begun.error().message() +
               "); custom collector queries run without one, so only the grants of the exporter's account "
               "keep them from writing");
    }
  }
  ~ReadOnlyTransaction() {
    if (!open_) return;
    auto ended = db_.Query("ROLLBACK", deadline_);
    if (!ended.ok()) LOG_DEBUG("ROLLBACK of a custom collector's read-only transaction: " + ended.error().message());
  }
  ReadOnlyTransaction(const ReadOnlyTransaction&) = delete;
  ReadOnlyTransaction& operator=(const ReadOnlyTransaction&) = delete;

  // Why the queries cannot run, or success (also when the node refused the
  // transaction itself).
  const Error& error() const { return err_; }

 private:
  platform::sql::Pool& db_;
  const platform::Deadline deadline_;
  const std::shared_ptr<std::mutex> turn_;
  const std::lock_guard<std::mutex> lock_;
  bool open_ = false;
  Error err_;
};

// A value column read as a number: NULL and text that is no number give none.
std::optional<double> ReadNumber(std::optional<std::string_view> raw, std::string* why) {
  if (!raw) {
    *why = "is NULL";
    return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (ec != std::errc() || ptr != raw->data() + raw->size()) {
    *why = "holds \"" + std::string(raw->substr(0, 40)) + "\", not a number";
    return std::nullopt;
  }
  return value;
}

// "query io (metrics a, b)" or "query of metric a": a query as errors and the
// log name it.
std::string DescribeQuery(const CustomQuery& query, const std::vector<const CustomMetric*>& users) {
  std::string metric_names;
  for (const CustomMetric* m : users) metric_names += (metric_names.empty() ? "" : ", ") + m->name;
  return (query.name.empty() ? "query of metric " : "query " + query.name + " (metric" +
                                                        (users.size() > 1 ? "s " : " ")) +
         metric_names + (query.name.empty() ? "" : ")");
}

// Where a metric's columns are in its query's result.
struct ResolvedMetric {
  const CustomMetric* metric;
  std::vector<size_t> keys;
  std::vector<size_t> values;
  std::optional<size_t> timestamp;
};

// A column by name, as SQL compares them: without regard to case.
std::optional<size_t> FindColumn(const std::vector<std::string>& columns, const std::string& wanted) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (platform::EqualFold(columns[i], wanted)) return i;
  }
  return std::nullopt;
}

// Fails when the result lacks a column the metric reads.
Result<ResolvedMetric> ResolveColumns(const std::vector<std::string>& columns, const CustomMetric& m) {
  ResolvedMetric r{&m, {}, {}, std::nullopt};
  std::vector<std::string> wanted_columns = m.key_labels;
  wanted_columns.insert(wanted_columns.end(), m.values.begin(), m.values.end());
  if (!m.timestamp_value.empty()) wanted_columns.push_back(m.timestamp_value);
  for (size_t i = 0; i < wanted_columns.size(); ++i) {
    auto index = FindColumn(columns, wanted_columns[i]);
    if (!index) {
      std::string have;
      for (const std::string& c : columns) have += (have.empty() ? "" : ", ") + c;
      return Error("metric " + m.name + " needs the column \"" + wanted_columns[i] +
                   "\", which its result lacks (columns: " + have + ")");
    }
    if (i < m.key_labels.size()) {
      r.keys.push_back(*index);
    } else if (i < m.key_labels.size() + m.values.size()) {
      r.values.push_back(*index);
    } else {
      r.timestamp = *index;
    }
  }
  return r;
}

// What a query's rows made.
struct QuerySeries {
  std::vector<metrics::ConstMetric> series;
  std::vector<Error> failed_series;
  size_t skipped = 0;      // values left out as NULL or not a number
  std::string first_skip;  // why the first of them was
  size_t came = 0;         // series the rows held, served or not
};

// The series a query's rows make, at most `budget` of them; past it they are
// only counted, to say how many came.
class SeriesReader {
 public:
  explicit SeriesReader(size_t budget) : budget_(budget) {}

  // The series of one metric from the row `rows` is at.
  void Read(const platform::sql::Rows& rows, const ResolvedMetric& r);

  QuerySeries& result() { return out_; }

 private:
  // False when the row's timestamp is no number: its values are skipped.
  bool ReadTimestamp(const platform::sql::Rows& rows, const ResolvedMetric& r, int64_t* timestamp_ms);
  void ReadValues(const platform::sql::Rows& rows, const ResolvedMetric& r, int64_t timestamp_ms);
  void Send(const CustomMetric& m, double value, int64_t timestamp_ms);

  const size_t budget_;
  QuerySeries out_;
  std::vector<std::string> label_values_;
  std::string why_;
};

void SeriesReader::Read(const platform::sql::Rows& rows, const ResolvedMetric& r) {
  const CustomMetric& m = *r.metric;
  out_.came += m.static_value ? 1 : r.values.size();
  if (out_.came > budget_) return;
  int64_t timestamp_ms = 0;
  if (r.timestamp && !ReadTimestamp(rows, r, &timestamp_ms)) return;
  label_values_.clear();
  for (size_t k : r.keys) {
    auto raw = rows.Raw(k);
    label_values_.emplace_back(raw ? *raw : std::string_view());
  }
  if (m.static_value) {
    Send(m, *m.static_value, timestamp_ms);
    return;
  }
  ReadValues(rows, r, timestamp_ms);
}

bool SeriesReader::ReadTimestamp(const platform::sql::Rows& rows, const ResolvedMetric& r, int64_t* timestamp_ms) {
  const CustomMetric& m = *r.metric;
  auto seconds = ReadNumber(rows.Raw(*r.timestamp), &why_);
  if (!seconds) {
    if (out_.skipped == 0) out_.first_skip = "metric " + m.name + ": column " + m.timestamp_value + " " + why_;
    out_.skipped += m.static_value ? 1 : r.values.size();
    return false;
  }
  *timestamp_ms = std::llround(*seconds * 1000);
  return true;
}

void SeriesReader::ReadValues(const platform::sql::Rows& rows, const ResolvedMetric& r, int64_t timestamp_ms) {
  const CustomMetric& m = *r.metric;
  if (!m.value_label.empty()) label_values_.emplace_back();
  for (size_t v = 0; v < r.values.size(); ++v) {
    auto value = ReadNumber(rows.Raw(r.values[v]), &why_);
    if (!value) {
      if (out_.skipped++ == 0) out_.first_skip = "metric " + m.name + ": column " + m.values[v] + " " + why_;
      continue;
    }
    if (!m.value_label.empty()) label_values_.back() = m.values[v];
    Send(m, *value, timestamp_ms);
  }
}

void SeriesReader::Send(const CustomMetric& m, double value, int64_t timestamp_ms) {
  auto made = metrics::NewConstMetric(m.desc, m.type, value, label_values_);
  if (!made.ok()) {
    out_.failed_series.push_back(made.error());
    return;
  }
  made->metric.timestamp_ms = timestamp_ms;
  out_.series.push_back(std::move(made).value());
}

}  // namespace

const std::shared_ptr<metrics::CounterVec>& CustomRowsSkipped() {
  static const auto kCounter = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"tarnix", "exporter", "custom_rows_skipped_total",
                    "Values of custom collector rows left out because they were NULL or not a number.", {}},
      std::vector<std::string>{"collector"});
  return kCounter;
}

CustomScraper::CustomScraper(CustomCollectorDef def) : def_(std::move(def)) {
  // At 0 from the start, so that the first skipped row is an increase.
  CustomRowsSkipped()->WithLabelValues({ScraperLabel(*this)});
}

bool CustomScraper::RunOnRole(Role role) const {
  // Narrowed by roles: the role must be known and listed.
  if (role == kRoleUnknown) return def_.roles == kRoleMask;
  return (def_.roles & role) != 0;
}

bool CustomScraper::NoteSkipped(Role role) const {
  return last_skipped_role_.exchange(static_cast<int>(role)) != static_cast<int>(role);
}

void CustomScraper::NoteRan() const { last_skipped_role_.store(-1); }

CustomScraper::QueryOutcome CustomScraper::RunQuery(platform::sql::Pool& db, const platform::Deadline& deadline,
                                                    size_t q, const std::vector<const CustomMetric*>& users,
                                                    size_t budget) const {
  QueryOutcome out;
  const CustomQuery& query = def_.queries[q];
  out.what = DescribeQuery(query, users);
  auto rows = db.Query(query.sql, deadline);
  if (!rows.ok()) {
    out.error = rows.error();
    return out;
  }
  std::vector<ResolvedMetric> resolved;
  for (const CustomMetric* m : users) {
    auto r = ResolveColumns(rows->Columns(), *m);
    if (!r.ok()) {
      out.error = r.error();
      return out;
    }
    resolved.push_back(std::move(*r));
  }
  SeriesReader reader(budget);
  while (rows->Next()) {
    for (const ResolvedMetric& r : resolved) reader.Read(*rows, r);
  }
  QuerySeries& read = reader.result();
  out.skipped = read.skipped;
  out.first_skip = std::move(read.first_skip);
  if (Error err = rows->Err(); !err.ok()) {
    out.error = err;
  } else if (read.came > budget) {
    out.error = Error(std::to_string(read.came) + " series came, more than the collector's max_series of " +
                      std::to_string(def_.max_series) + " allows; none of them is served");
  } else {
    out.series = std::move(read.series);
    out.failed_series = std::move(read.failed_series);
  }
  return out;
}

Error CustomScraper::Scrape(platform::sql::Pool& db, metrics::MetricSink& ch) const {
  const std::string name = Name();
  const platform::Deadline deadline =
      def_.timeout.count() > 0 ? platform::Deadline::After(def_.timeout) : platform::Deadline::None();
  const ReadOnlyTransaction transaction(db, deadline);
  if (!transaction.error().ok()) return transaction.error();
  std::vector<metrics::ConstMetric> series;
  std::vector<Error> failed_series;
  std::string failures;
  platform::ErrorCode code = platform::ErrorCode::kUnknown;
  double skipped = 0;
  for (size_t q = 0; q < def_.queries.size(); ++q) {
    std::vector<const CustomMetric*> users;
    for (const CustomMetric& m : def_.metrics) {
      if (m.query == q) users.push_back(&m);
    }
    if (users.empty()) continue;
    QueryOutcome outcome = RunQuery(db, deadline, q, users, def_.max_series - series.size());
    if (outcome.skipped > 0) {
      LOG_DEBUG(name + ": " + outcome.what + ": " + std::to_string(outcome.skipped) +
                " value(s) skipped, the first: " + outcome.first_skip);
      skipped += static_cast<double>(outcome.skipped);
    }
    if (!outcome.error.ok()) {
      // The other queries still serve their metrics; this one's are left out.
      failures += (failures.empty() ? "" : "; ") + outcome.what + ": " + outcome.error.message();
      if (outcome.error.code() != platform::ErrorCode::kUnknown) code = outcome.error.code();
      // Cut or called off: the queries after it would fail the same way.
      if (code == platform::ErrorCode::kDeadlineExceeded || code == platform::ErrorCode::kCancelled) break;
      continue;
    }
    for (auto& s : outcome.series) series.push_back(std::move(s));
    for (auto& e : outcome.failed_series) failed_series.push_back(std::move(e));
  }
  if (skipped > 0) CustomRowsSkipped()->WithLabelValues({ScraperLabel(*this)}).Add(skipped);
  for (metrics::ConstMetric& s : series) ch.Send(std::move(s));
  for (Error& e : failed_series) ch.Send(Result<metrics::ConstMetric>(std::move(e)));
  if (failures.empty()) return Error();
  return Error(code, failures);
}

Result<std::vector<CustomScraperPtr>> LoadCustomCollectors(const std::vector<std::string>& globs) {
  auto loaded = LoadCollectorFiles(globs);
  if (!loaded.ok()) return loaded.error();
  std::vector<CustomScraperPtr> out;
  for (auto& [text, scraper] : *loaded) out.push_back(std::move(scraper));
  return out;
}

Result<std::shared_ptr<CustomCollectors>> CustomCollectors::Open(std::vector<std::string> globs, Wrap wrap) {
  auto set = std::make_shared<CustomCollectors>(OpenKey(), std::move(globs), std::move(wrap));
  platform::MutexLock lock(&set->mu_);
  set->seen_ = set->StampFiles();
  auto loaded = LoadCollectorFiles(set->globs_);
  if (!loaded.ok()) return loaded.error();
  set->Install(std::move(*loaded));
  return set;
}

std::vector<CustomCollectors::Stamp> CustomCollectors::StampFiles() const {
  std::vector<Stamp> stamps;
  auto paths = GlobCollectorFiles(globs_);
  if (!paths.ok()) return stamps;
  for (const std::string& path : *paths) stamps.push_back(platform::StampFile(path));
  return stamps;
}

void CustomCollectors::Install(std::vector<std::pair<std::string, CustomScraperPtr>> loaded) const {
  std::vector<CustomScraperPtr> scrapers;
  std::vector<ScraperPtr> members;
  std::map<std::string, Kept> kept;
  for (auto& [text, scraper] : loaded) {
    // A file read again unchanged keeps its scraper, and so its cached
    // results: an edit of one file must not cost every other collector a
    // refresh.
    auto old = kept_.find(scraper->def().file);
    if (old != kept_.end() && old->second.text == text) {
      scraper = old->second.scraper;
      members.push_back(old->second.member);
    } else {
      members.push_back(wrap_ ? wrap_(scraper) : scraper);
    }
    scrapers.push_back(scraper);
    kept[scraper->def().file] = Kept{std::move(text), scraper, members.back()};
  }
  kept_ = std::move(kept);
  loaded_ = std::move(scrapers);
  members_ = std::move(members);
}

std::vector<ScraperPtr> CustomCollectors::Members() const {
  platform::MutexLock lock(&mu_);
  std::vector<Stamp> now = StampFiles();
  if (now != seen_) {
    seen_ = std::move(now);
    auto loaded = LoadCollectorFiles(globs_);
    if (!loaded.ok()) {
      LOG_ERROR("Error reading the custom collector files again, keeping the last good set: " +
                loaded.error().message());
    } else {
      std::string names;
      for (const auto& [text, c] : *loaded) names += (names.empty() ? "" : ", ") + c->Name();
      LOG_INFO("Custom collector files read again: " + (names.empty() ? std::string("none") : names));
      Install(std::move(*loaded));
    }
  }
  return members_;
}

std::vector<CustomScraperPtr> CustomCollectors::Loaded() const {
  platform::MutexLock lock(&mu_);
  return loaded_;
}

std::vector<ScraperPtr> ExpandScrapers(const std::vector<ScraperPtr>& scrapers) {
  std::vector<ScraperPtr> out;
  out.reserve(scrapers.size());
  for (const ScraperPtr& s : scrapers) {
    if (const CustomCollectors* set = s->AsCustomCollectors()) {
      for (ScraperPtr& member : set->Members()) out.push_back(std::move(member));
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace tarnix::collector
