// EventsSampler: one "event" sample per cluster event, each sent once by the
// process-wide mark lastEventTime (newest event second sent so far). The
// request parameter "last_event_ts" sets the starting second of one call.
#pragma once

#include <memory>
#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

class EventsSampler : public MasterSampler<EventsSampler> {
 public:
  std::string Help() const override;
  std::string Name() const override;
  platform::Error Sample(platform::http::ResponseWriter& response,
                         const platform::http::Request& request,
                         platform::sql::Pool* connection) const override;

  // Sends the events strictly after the bound: the parameter "last_event_ts"
  // when it holds an unsigned decimal number, otherwise the mark. The mark
  // is raised to the newest event read only after every line of the call was
  // written; it is never lowered.
  platform::Error SampleEvents(platform::http::ResponseWriter& response,
                               const platform::http::Request& request,
                               platform::sql::Pool& db) const;
};

}  // namespace tarnix::sampler
