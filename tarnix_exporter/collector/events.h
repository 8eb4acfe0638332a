// ScrapeEvents: the cluster's recorded events counted per event type and
// originating node, one gauge per group named after type and severity.
// Master aggregators only.
#pragma once

#include <cstdint>
#include <string>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

// One grouped row of the events query, filled from the columns named in the
// comments; a column that the result lacks leaves its field as it is, and a
// column that names no field makes the row unreadable.
struct Event {
  int64_t count = 0;       // "count"
  std::string severity;    // "severity"
  std::string event_type;  // "eventtype"
  std::string ip_address;  // "ipaddr"
  int64_t port = 0;        // "port"
  std::string node_type;   // "type"
};

class ScrapeEvents : public Scraper {
 public:
  std::string Help() const override { return "Collect from INFORMATION_SCHEMA.MV_EVENTS"; }
  std::string Name() const override { return "events"; }
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
  // Only a failing query is an error. A row that cannot be read, or whose
  // type and severity make no valid metric name, is skipped with a warning.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

}  // namespace tarnix::collector
