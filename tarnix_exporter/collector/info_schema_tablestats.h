// ScrapeTableStat: rows, memory use and distinct ordinals per database, table
// and partition type, summed from information_schema.table_statistics.
// Master aggregators only.
#pragma once

#include <string>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeTableStat : public Scraper {
 public:
  std::string Help() const override {
    return "If running with userstat=1, set to true to collect table statistics";
  }
  std::string Name() const override { return "info_schema.tablestats"; }
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
  // An unreadable row ends the scrape with its error; series already sent
  // stay sent.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

}  // namespace tarnix::collector
