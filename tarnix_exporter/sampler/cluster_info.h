// ClusterScraper: one "cluster" sample with the cluster id and its nodes,
// followed by one "db_state" sample per status row of the distributed
// databases. Serves the samples path and, alone and on a connection of its
// own, the hosts path.
#pragma once

#include <memory>
#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class ClusterScraper : public MasterSampler<ClusterScraper> {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // The cluster line, then the database status lines. A failure of the
  // cluster part ends the call before the status part.
  platform::Error Sample(platform::http::ResponseWriter& response,
                         const platform::http::Request& request,
                         platform::sql::Pool* connection) const override;

  // Reads the cluster id (kept in the package's ClusterId; a missing id is
  // logged and the last one read is used) and the node list, and writes the
  // one cluster line. A failed write is returned without a log line or
  // answer.
  platform::Error ScrapeCluster(platform::http::ResponseWriter& response,
                                const platform::http::Request& request,
                                platform::sql::Pool& db) const;
  platform::Error ScrapeDatabases(platform::http::ResponseWriter& response,
                                  const platform::http::Request& request,
                                  platform::sql::Pool& db) const;
};

}  // namespace tarnix::sampler
