// PipelineScraper: one "pipeline_batch" sample per finished batch partition,
// each batch sent once by the batch-id progress mark (mark_store.h). The
// request's "batch_id" sets the starting id of one call.
#pragma once

#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class PipelineScraper : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // Sends the rows of batches strictly above the override or, without one,
  // the mark.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

}  // namespace tarnix::sampler
