// Custom collectors: an operator's own queries, one collector per YAML file,
// each served as a scraper named "custom.<collector_name>".
//
// A file:
//
//   collector_name: app                 # [a-zA-Z0-9_]+, unique over all files
//   min_interval: 1m                    # optional; --collect.min-interval wins
//   roles: [ma]                         # optional: ma, ca, leaf; default: every role
//   timeout: 10s                        # optional; the scrape's deadline still applies
//   max_series: 10000                   # optional; a query past it fails
//   metrics:
//     - metric_name: app_queue_depth    # valid, not one of the exporter's own names
//       type: gauge                     # gauge, counter or untyped
//       help: 'Rows waiting per queue.'
//       key_labels: [queue]             # columns that become labels of the same name
//       static_labels: {env: prod}
//       values: [depth]                 # value columns; several need value_label
//       value_label: direction          # its value is the value column's name
//       static_value: 1                 # instead of values: an info-style series per row
//       timestamp_value: at             # optional: seconds since the epoch, the samples' time
//       no_prepared_statement: true     # accepted; statements are never prepared
//       query: SELECT queue, depth FROM app.queues   # or query_ref: NAME
//   queries:
//     - query_name: io
//       query: SELECT db, rd, wr FROM app.io
//       no_prepared_statement: true
//
// Refused when the file is read, each error naming the file, the line and
// the key: unknown keys, missing ones, invalid or reserved names, a name or
// collector defined twice, and any query that could change the node: one
// that does not begin with SELECT, SHOW, WITH, DESCRIBE or EXPLAIN (after
// comments and blanks), that holds a second statement, an executable comment,
// a word that writes or locks (INSERT, UPDATE, DELETE, INTO, ...), or a
// function that moves a sequence or takes a named lock (NEXTVAL, SETVAL,
// LASTVAL, NEXT VALUE FOR, PREVIOUS VALUE FOR, GET_LOCK, RELEASE_LOCK, ...;
// platform/sql/read_only.h). Since a stored function can write behind any
// name, each query also runs inside a read-only transaction
// (CustomScraper::Scrape).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/value.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

struct CustomQuery {
  std::string name;  // query_name; "" for a query written in a metric
  std::string sql;
};

struct CustomMetric {
  std::string name;
  platform::metrics::ValueType type = platform::metrics::ValueType::kGauge;
  std::vector<std::string> key_labels;
  std::string value_label;
  std::vector<std::string> values;
  std::optional<double> static_value;
  // The column whose value, seconds since the epoch, is each sample's
  // timestamp; "" for none.
  std::string timestamp_value;
  size_t query = 0;  // into CustomCollectorDef::queries
  // Variable labels: key_labels, then value_label when set.
  platform::metrics::DescPtr desc;
};

struct CustomCollectorDef {
  std::string file;
  std::string collector_name;
  std::chrono::milliseconds min_interval{0};
  RoleSet roles = kRoleMask;
  std::chrono::milliseconds timeout{0};  // 0: none of its own
  size_t max_series = 10000;
  // Each text once: metrics that use the same query share its rows.
  std::vector<CustomQuery> queries;
  std::vector<CustomMetric> metrics;
};

// tarnix_exporter_custom_rows_skipped_total{collector}: values of custom
// collector rows left out as NULL or not a number. One for the process.
const std::shared_ptr<platform::metrics::CounterVec>& CustomRowsSkipped();

// One file's collector as a scraper.
class CustomScraper : public Scraper {
 public:
  explicit CustomScraper(CustomCollectorDef def);

  std::string Help() const override { return "Custom collector of " + def_.file; }
  std::string Name() const override { return "custom." + def_.collector_name; }
  // Roles listed; a node whose role could not be read only when all three
  // are (the collector then does not depend on the role).
  bool RunOnRole(Role role) const override;
  // Runs each query once, in file order, by the collector's timeout. A query
  // that fails (its statement, a column its metrics need, more series than
  // max_series leaves room for) gives none of its metrics; the others are
  // sent, and the error names every failed query and its metrics. A value
  // that is NULL or not a number gives no series: counted in
  // CustomRowsSkipped and told in one debug line per query.
  platform::Error Scrape(platform::sql::Pool& db, platform::metrics::MetricSink& ch) const override;
  // What it sent with a failure is its result: the healthy queries' series.
  bool ServesPartialResults() const override { return true; }
  const CustomScraper* AsCustom() const override { return this; }

  // True when a skip on `role` is news: the first since the collector last
  // ran, or on another role than the last skip. Lets the skip be logged once
  // per change of the node's role.
  bool NoteSkipped(Role role) const;
  void NoteRan() const;

  const CustomCollectorDef& def() const { return def_; }

 private:
  struct QueryOutcome {
    std::string what;  // "query io (metrics a, b)", for errors and the log
    platform::Error error;
    std::vector<platform::metrics::ConstMetric> series;
    std::vector<platform::Error> failed_series;
    size_t skipped = 0;
    std::string first_skip;
  };
  // One query and the metrics that read it, at most `budget` series.
  QueryOutcome RunQuery(platform::sql::Pool& db, const platform::Deadline& deadline, size_t q,
                        const std::vector<const CustomMetric*>& users, size_t budget) const;

  const CustomCollectorDef def_;
  mutable std::atomic<int> last_skipped_role_{-1};  // -1: not skipped since it last ran
};

using CustomScraperPtr = std::shared_ptr<const CustomScraper>;

// Every file that `globs` match, read and checked together (names unique
// over all of them), in path order.
platform::Result<std::vector<CustomScraperPtr>> LoadCustomCollectors(const std::vector<std::string>& globs);

// The custom collectors of a set of globs as they are now. It stands in a
// scraper list for all of them (ExpandScrapers puts them in its place); the
// files are looked at (a glob and a stat each) whenever the members are
// asked for and re-read when one was added, removed or changed. A re-read
// that fails keeps the last good set and logs one error per change.
// Thread-safe.
class CustomCollectors : public Scraper {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // What the set serves for a loaded collector (for example the collector
  // behind its cache when it has an interval).
  using Wrap = std::function<ScraperPtr(const CustomScraperPtr&)>;

  // Fails when the files cannot be read or checked: a start-up error.
  static platform::Result<std::shared_ptr<CustomCollectors>> Open(std::vector<std::string> globs, Wrap wrap);
  // For Open alone: a set is always shared.
  CustomCollectors(OpenKey, std::vector<std::string> globs, Wrap wrap)
      : globs_(std::move(globs)), wrap_(std::move(wrap)) {}

  std::string Help() const override { return "Custom collectors"; }
  std::string Name() const override { return "custom"; }
  bool RunOnRole(Role) const override { return false; }
  platform::Error Scrape(platform::sql::Pool&, platform::metrics::MetricSink&) const override {
    return platform::Error("a set of custom collectors is served through its members");
  }
  const CustomCollectors* AsCustomCollectors() const override { return this; }

  // The current collectors, wrapped.
  std::vector<ScraperPtr> Members() const EXCLUDES(mu_);
  // The loaded collectors as read, unwrapped.
  std::vector<CustomScraperPtr> Loaded() const EXCLUDES(mu_);

 private:
  using Stamp = platform::FileStamp;
  std::vector<Stamp> StampFiles() const;
  void Install(std::vector<std::pair<std::string, CustomScraperPtr>> loaded) const REQUIRES(mu_);

  // What a file made at its last good read.
  struct Kept {
    std::string text;
    CustomScraperPtr scraper;
    ScraperPtr member;
  };

  const std::vector<std::string> globs_;
  const Wrap wrap_;
  mutable platform::Mutex mu_;
  mutable std::vector<Stamp> seen_ GUARDED_BY(mu_);
  mutable std::vector<CustomScraperPtr> loaded_ GUARDED_BY(mu_);
  mutable std::vector<ScraperPtr> members_ GUARDED_BY(mu_);
  mutable std::map<std::string, Kept> kept_ GUARDED_BY(mu_);  // by file
};

// `scrapers` with each CustomCollectors replaced by its current members.
std::vector<ScraperPtr> ExpandScrapers(const std::vector<ScraperPtr>& scrapers);

}  // namespace tarnix::collector
