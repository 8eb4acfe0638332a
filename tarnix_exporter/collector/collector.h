// The metric-collection package: the Scraper contract, the values fixed at
// start-up that scrapers read, and the registry of every scraper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/metrics/collector.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/role.h"

namespace tarnix::collector {

class CustomCollectors;
class CustomScraper;
class IntervalScraper;

// A metric scraper. Implementations are small immutable values made at
// start-up and shared by every request, so every operation is const and
// safe to call from several threads at once.
class Scraper {
 public:
  virtual ~Scraper() = default;
  // One line saying what it collects; the help text of its on/off flag.
  virtual std::string Help() const = 0;
  // Its on/off flag and its self-metric label value are ScraperLabel().
  virtual std::string Name() const = 0;
  virtual bool RunOnRole(Role role) const = 0;
  // Runs the scraper's queries on `db` (never closing it) and sends the
  // resulting series into `ch`. Closes every result it opens, on every path.
  virtual platform::Error Scrape(platform::sql::Pool& db,
                                 platform::metrics::MetricSink& ch) const = 0;
  // Whether the series sent by a Scrape that failed are still a result to
  // serve (its failures are scoped to parts of it) rather than the remains
  // of a cut scrape.
  virtual bool ServesPartialResults() const { return false; }

  // The kinds a scrape treats apart from running them, each answering for
  // itself only (a wrapper does not answer for what it wraps); null for
  // every other scraper.
  //
  // One served from its cache rather than run.
  virtual const IntervalScraper* AsInterval() const { return nullptr; }
  // A custom collector, whose skips on other roles are logged.
  virtual const CustomScraper* AsCustom() const { return nullptr; }
  // The set of custom collectors, which a request runs as its members.
  virtual const CustomCollectors* AsCustomCollectors() const { return nullptr; }
};

// "collect." + scraper.Name(): its on/off flag, and its value of the
// collector label of the self-metrics and of the log lines about it.
std::string ScraperLabel(const Scraper& scraper);

// Logs at error what failed the scraper labelled `label` (ScraperLabel), in
// the one form operators grep for: "Error scraping for <label>: <what>".
void LogScrapeError(const std::string& label, const std::string& what);

using ScraperPtr = std::shared_ptr<const Scraper>;

// Runs `scraper` with its series passed through a
// platform::metrics::SeriesCheck, so that what its node's data gets wrong (a
// series made twice, a label value that is not UTF-8) fails this scraper
// alone, never the whole answer: a repeat is dropped (the first kept), a bad
// value mended. Such faults are logged at warn in one line naming the
// scraper (ScraperLabel) and the first faulty series; `*faulty` tells
// whether there were any. Returns the scraper's own error.
platform::Error ScrapeChecked(const Scraper& scraper, platform::sql::Pool& db,
                              platform::metrics::MetricSink& ch, bool* faulty);

// `inner` whose Scrape is ScrapeChecked: for a caller that keeps the series
// (a result cache) rather than handing them to a gather at once.
class CheckedScraper : public Scraper {
 public:
  explicit CheckedScraper(std::shared_ptr<const Scraper> inner) : inner_(std::move(inner)) {}
  std::string Help() const override { return inner_->Help(); }
  std::string Name() const override { return inner_->Name(); }
  bool RunOnRole(Role role) const override { return inner_->RunOnRole(role); }
  const CustomScraper* AsCustom() const override { return inner_->AsCustom(); }
  platform::Error Scrape(platform::sql::Pool& db, platform::metrics::MetricSink& ch) const override {
    bool faulty = false;
    return ScrapeChecked(*inner_, db, ch, &faulty);
  }

 private:
  const std::shared_ptr<const Scraper> inner_;
};

// Values of the package's own flags, written once during start-up (by
// DefineFlags and the parse that follows) and only read afterwards.
extern int64_t processlist_min_time;          // collect.info_schema.processlist.min_time
extern std::string table_schema_databases;    // collect.info_schema.tables.databases
extern std::string collect_heartbeat_database;  // collect.heartbeat.database
extern std::string collect_heartbeat_table;     // collect.heartbeat.table

// Defines, in this order, collect.heartbeat.database, collect.heartbeat.table,
// collect.info_schema.processlist.min_time and
// collect.info_schema.tables.databases, bound to the values above.
void DefineFlags(platform::flags::FlagSet& flags);

// Every scraper with whether it is on by default, in a fixed order.
std::vector<std::pair<ScraperPtr, bool>> ScraperRegistry();

}  // namespace tarnix::collector
