// ScrapeMemoryCounters: the node's memory limit and memory status values,
// grouped and converted to gigabytes on the node by one statement, reported as
// eight gauges. Master aggregators only.
#pragma once

#include <string>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeMemoryCounters : public Scraper {
 public:
  std::string Help() const override { return "Memory aggregates from GLOBAL STATUS variables"; }
  std::string Name() const override { return "memory.counters"; }
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
  // No row: nothing sent, no error. A row that does not read as eight
  // numbers (a missing server value makes a NULL) is logged and returned as
  // the error, and nothing is sent.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

// The one statement the scraper runs; built once.
const std::string& MemoryCountersQuery();

// Sends one label-free gauge named tarnix_<subsystem>_<lower-cased name>
// whose help text is `name`.
void MakeMetric(platform::metrics::MetricSink& ch, const std::string& name,
                const std::string& subsystem, double value);

}  // namespace tarnix::collector
