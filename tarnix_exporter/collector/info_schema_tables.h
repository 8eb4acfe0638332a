// ScrapeTableSchema: version, row estimate and sizes of every table of the
// chosen schemas, from information_schema.tables. Master aggregators only.
#pragma once

#include <string>
#include <string_view>

#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeTableSchema : public Scraper {
 public:
  std::string Help() const override { return "Collect metrics from information_schema.tables"; }
  std::string Name() const override { return "info_schema.tables"; }
  bool RunOnRole(Role role) const override { return role == kRoleMasterAggregator; }
  // Schemas: every user schema when table_schema_databases is "*", otherwise
  // its comma-separated pieces exactly as written. Queries run one after
  // another, each read to its end. A failing query or unreadable row ends
  // the scrape with that error; series already sent stay sent.
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override;
};

// `text` as a single-quoted SQL string literal with every quote and
// backslash escaped, so that it stands for exactly that text.
std::string QuoteSqlString(std::string_view text);

// The table query for one schema.
std::string TableSchemaQuery(std::string_view schema);

}  // namespace tarnix::collector
