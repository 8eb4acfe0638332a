// PipelineScraper: one "pipeline_batch" sample per finished batch partition,
// each batch sent once by the process-wide mark lastBatchId (highest batch id
// sent so far). The request parameter "batch_id" sets the starting id of one
// call.
#pragma once

#include <memory>
#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class PipelineScraper : public MasterSampler<PipelineScraper> {
 public:
  std::string Help() const override;
  std::string Name() const override;
  platform::Error Sample(platform::http::ResponseWriter& response,
                         const platform::http::Request& request,
                         platform::sql::Pool* connection) const override;

  // Sends the rows of batches strictly above the bound: the parameter
  // "batch_id" when it holds an unsigned decimal number, otherwise the mark.
  // The mark is raised to the highest id read only after every line of the
  // call was written; it is never lowered.
  platform::Error ScrapePipelineBatches(platform::http::ResponseWriter& response,
                                        const platform::http::Request& request,
                                        platform::sql::Pool& db) const;
};

}  // namespace tarnix::sampler
