// ScrapeProcesslist: counts the node's connections and their seconds per
// thread state and default database, from one grouped process-list query.
// Runs on every role, 0 included.
#pragma once

#include <string>
#include <string_view>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeProcesslist : public Scraper {
 public:
  std::string Help() const override {
    return "Collect current thread state counts from the information_schema.processlist";
  }
  std::string Name() const override { return "info_schema.processlist"; }
  bool RunOnRole(Role) const override { return true; }
  // Reads every row before sending anything, so a row that fails to read
  // (NULL, negative or above 2^32-1) returns the error with nothing sent.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

// The statement for a minimum time of `min_time` seconds.
std::string ProcesslistQuery(int64_t min_time);

// The reported state of a process-list entry: always one name of the known
// state vocabulary, "other" when nothing else fits.
std::string DeriveThreadState(std::string_view command, std::string_view state);

}  // namespace tarnix::collector
