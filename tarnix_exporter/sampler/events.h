// EventsSampler: one "event" sample per cluster event, each sent once by the
// event-time progress mark (mark_store.h). The request's "last_event_ts"
// sets the starting second of one call.
#pragma once

#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class EventsSampler : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // Sends the events strictly after the override or, without one, the mark.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

}  // namespace tarnix::sampler
