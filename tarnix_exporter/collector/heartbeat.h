// ScrapeHeartbeat: per row of an operator-named heartbeat table, the stored
// time stamp and the node's current time, labelled with the row's server id.
// Child aggregators only; off unless enabled.
#pragma once

#include <string>
#include <string_view>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeHeartbeat : public Scraper {
 public:
  std::string Help() const override { return "Collect from heartbeat"; }
  std::string Name() const override { return "heartbeat"; }
  bool RunOnRole(Role role) const override { return role == kRoleChildAggregator; }
  // Reads table collect_heartbeat_table of database collect_heartbeat_database.
  // A failing query, an unreadable row or a time that is no number ends the
  // scrape with that error; series of earlier rows stay sent.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

// `name` between backquotes with every backquote inside doubled, so that it
// is read as exactly one identifier whatever it holds.
std::string QuoteIdentifier(std::string_view name);

// The heartbeat statement for `database`.`table`.
std::string HeartbeatQuery(std::string_view database, std::string_view table);

}  // namespace tarnix::collector
