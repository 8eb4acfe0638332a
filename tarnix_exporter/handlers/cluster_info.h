// The cluster-info path (--web.hosts-path, /cluster): where the node fits in
// the cluster, as the cluster-info sampler's lines, on any role.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/node/data_source.h"

namespace tarnix::handlers {

// Runs `s` on a pool of its own (OpenSamplingPool: the request limits, the
// request's cancellation), closed before returning, answering as
// ServeSampler does. A pool that cannot be made is logged and answered with
// 500; the error is returned. Every wait on the node ends `timeout` from now
// (0 = no deadline).
platform::Error ServeOnOwnConnection(const sampler::Sampler& s, const std::string& dsn,
                                     platform::http::ResponseWriter& w, const platform::http::Request& r,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Runs the cluster-info sampler alone that way, each request ending by `timeout`
// (--samples.timeout). Safe to serve many requests at once.
platform::http::Handler NewClusterInfoHandler(node::DataSource dsn,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace tarnix::handlers
