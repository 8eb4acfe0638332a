// The master aggregator's samplers, one per kind of sample line; each is
// defined in the file named after what it reads. They differ only in what
// they read and which lines they write, so their declarations live together
// and their contracts are written on Sample.
#pragma once

#include <string>

#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

// Samples of the node's cumulative activity statistics ("activity") and,
// when the flag sample.queries is on, of the queries behind them ("query").
// activities.cc
class ActivitySampler : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // The activity lines, then (with sample.queries) the query lines, whose
  // keys and values texts come ready-made from the node. A failure of the
  // activity part ends the call before the query part.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

// One "cluster" sample with the cluster id and its nodes, followed by one
// "db_state" sample per status row of the distributed databases. Serves the
// samples path and, alone, the cluster-info path. cluster_info.cc
class ClusterInfoSampler : public MasterSampler {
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

// One "event" sample per cluster event, each sent once by the event-time
// progress mark (mark_store.h). The request's "last_event_ts" sets the
// starting second of one call. events.cc
class EventsSampler : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // Sends the events strictly after the override or, without one, the mark.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

// One "pipeline_batch" sample per finished batch partition, each batch sent
// once by the batch-id progress mark (mark_store.h). The request's
// "batch_id" sets the starting id of one call. pipeline_batches.cc
class PipelineSampler : public MasterSampler {
 public:
  std::string Help() const override;
  std::string Name() const override;
  // Sends the rows of batches strictly above the override or, without one,
  // the mark.
  platform::Error Sample(const SampleRequest& request, LineSink& sink,
                         platform::sql::Pool& db) const override;
};

}  // namespace tarnix::sampler
