// ActivityScraper: samples of the node's cumulative activity statistics
// ("activity") and, when the flag sample.queries is on, of the queries behind
// them ("query").
#pragma once

#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class ActivityScraper : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // The activity lines, then (with sample.queries) the query lines, whose
  // keys and values texts come ready-made from the node. A failure of the
  // activity part ends the call before the query part.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

}  // namespace tarnix::sampler
