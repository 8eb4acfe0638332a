// ActivityScraper: samples of the node's cumulative activity statistics
// ("activity") and, when the flag sample.queries is on, of the queries behind
// them ("query").
#pragma once

#include <memory>
#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class ActivityScraper : public MasterSampler<ActivityScraper> {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // The activity lines, then (with sample.queries) the query lines. A failure
  // of the activity part ends the call before the query part.
  platform::Error Sample(platform::http::ResponseWriter& response,
                         const platform::http::Request& request,
                         platform::sql::Pool* connection) const override;

  platform::Error ScrapeActivities(platform::http::ResponseWriter& response,
                                   const platform::http::Request& request,
                                   platform::sql::Pool& db) const;
  // The keys and values texts come ready-made from the node and are written
  // as they come. A failed write is returned without a log line or answer.
  platform::Error ScrapeQueries(platform::http::ResponseWriter& response,
                                const platform::http::Request& request,
                                platform::sql::Pool& db) const;
};

}  // namespace tarnix::sampler
