#include "tarnix_exporter/collector/collector.h"

#include <string>
#include <unordered_map>

#include "platform/base/no_destructor.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/log.h"
#include "platform/metrics/series_check.h"
#include "tarnix_exporter/collector/events.h"
#include "tarnix_exporter/collector/heartbeat.h"
#include "tarnix_exporter/collector/info_schema_processlist.h"
#include "tarnix_exporter/collector/info_schema_tables.h"
#include "tarnix_exporter/collector/info_schema_tablestats.h"
#include "tarnix_exporter/collector/memory_counters.h"
#include "tarnix_exporter/collector/metric_values.h"

namespace tarnix::collector {

// The defaults hold even when no command line is parsed (tests, tools).
int64_t processlist_min_time = 0;
std::string table_schema_databases = "*";
std::string collect_heartbeat_database = "heartbeat";
std::string collect_heartbeat_table = "heartbeat";

void DefineFlags(platform::flags::FlagSet& flags) {
  flags.String("collect.heartbeat.database", "Database from where to collect heartbeat data",
               "heartbeat", &collect_heartbeat_database);
  flags.String("collect.heartbeat.table", "Table from where to collect heartbeat data",
               "heartbeat", &collect_heartbeat_table);
  flags.Int("collect.info_schema.processlist.min_time",
            "Minimum time a thread must be in each state to be counted", 0, &processlist_min_time);
  flags.String("collect.info_schema.tables.databases",
               "The list of databases to collect table stats for, or '*' for all", "*",
               &table_schema_databases);
}

namespace {

// How many series each scraper sent last, by name, so that the next check of
// its series starts with a table of that size. Bounded: custom collectors
// bring names of their own, and a hint lost costs only a table grown anew.
class SeriesCounts {
 public:
  size_t Last(const std::string& name) EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  void Set(const std::string& name, size_t count) EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    if (counts_.size() >= kMostNames && counts_.count(name) == 0) counts_.clear();
    counts_[name] = count;
  }

 private:
  static constexpr size_t kMostNames = 1024;
  platform::Mutex mu_;
  std::unordered_map<std::string, size_t> counts_ GUARDED_BY(mu_);
};

SeriesCounts& LastSeriesCounts() {
  static platform::NoDestructor<SeriesCounts> counts;
  return *counts;
}

}  // namespace

std::string ScraperLabel(const Scraper& scraper) { return "collect." + scraper.Name(); }

void LogScrapeError(const std::string& label, const std::string& what) {
  LOG_ERROR("Error scraping for " + label + ": " + what);
}

platform::Error ScrapeChecked(const Scraper& scraper, platform::sql::Pool& db,
                              platform::metrics::MetricSink& ch, bool* faulty) {
  const std::string name = scraper.Name();
  platform::metrics::SeriesCheck check(ch, LastSeriesCounts().Last(name));
  platform::Error err = scraper.Scrape(db, check);
  LastSeriesCounts().Set(name, check.distinct());
  const platform::Error faults = check.Faults();
  *faulty = !faults.ok();
  if (*faulty) LOG_WARN("Faulty node data in " + ScraperLabel(scraper) + ": " + faults.message());
  return err;
}

std::vector<std::pair<ScraperPtr, bool>> ScraperRegistry() {
  std::vector<std::pair<ScraperPtr, bool>> registry;
  registry.emplace_back(std::make_shared<ScrapeHeartbeat>(), false);
  registry.emplace_back(std::make_shared<ScrapeTableSchema>(), true);
  registry.emplace_back(std::make_shared<ScrapeProcesslist>(), true);
  registry.emplace_back(std::make_shared<ScrapeTableStat>(), true);
  registry.emplace_back(std::make_shared<ScrapeMemoryCounters>(), true);
  for (ScrapeMetricQuery& record : MetricQueryRecords()) {
    registry.emplace_back(std::make_shared<ScrapeMetricQuery>(std::move(record)), true);
  }
  registry.emplace_back(std::make_shared<ScrapeEvents>(), true);
  return registry;
}

}  // namespace tarnix::collector
