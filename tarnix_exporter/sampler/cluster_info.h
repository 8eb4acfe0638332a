// ClusterScraper: one "cluster" sample with the cluster id and its nodes,
// followed by one "db_state" sample per status row of the distributed
// databases. Serves the samples path and, alone, the hosts path.
#pragma once

#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class ClusterScraper : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // The cluster line, then the database status lines; a failure of the
  // cluster part ends the call before the status part. The cluster line is
  // one line of every node, so it is made whole and written only when the
  // node list was read to its end (its size follows the cluster's node
  // count); the status lines are written as their rows arrive. The cluster
  // id is kept in the process-wide store (mark_store.h): when the node
  // returns none, that is logged and the last id read is used.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

}  // namespace tarnix::sampler
