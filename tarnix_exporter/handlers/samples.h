// The samples path: every enabled sampler's lines, one request at a time per
// connection to the node. What it shares with the cluster-info path (the
// request's parameters, the response as a line sink, the failure answer, the
// request's pool) is in sampling.h.
#pragma once

#include <chrono>
#include <vector>

#include "platform/http/response.h"
#include "tarnix_exporter/node/data_source.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::handlers {

// Per request: a connection of its own (node/request_pool.h), the node's
// role, then every sampler in `enabled` whose RunOnRole accepts it, in order,
// stopping at the first failure (logged once more as a sampler error). The
// status is 500 when the connection or the role query fails, or when the
// first failing sampler failed before any line; 200 otherwise. Safe to serve
// many requests at once.
// Each request ends by `timeout` (--samples.timeout; 0 = none): the sampler
// in flight is stopped and the stream ends with its error line, cut short as
// ServeSampler cuts it.
platform::http::Handler NewSamplesHandler(node::DataSource dsn, std::vector<sampler::SamplerPtr> enabled,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace tarnix::handlers
