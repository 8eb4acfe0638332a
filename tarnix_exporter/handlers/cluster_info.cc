#include "tarnix_exporter/handlers/cluster_info.h"

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/handlers/sampling.h"
#include "tarnix_exporter/sampler/samplers.h"

namespace tarnix::handlers {

platform::Error ServeOnOwnConnection(const sampler::Sampler& s, const std::string& dsn,
                                     platform::http::ResponseWriter& w, const platform::http::Request& r,
                                     std::chrono::milliseconds timeout) {
  auto db = OpenSamplingPool(dsn, r, timeout, w, "Error opening connection to db: ");
  if (!db.ok()) return db.error();
  return ServeSampler(s, ParseSampleRequest(r), **db, w, db->cancel());
}

platform::http::Handler NewClusterInfoHandler(node::DataSource dsn, std::chrono::milliseconds timeout) {
  return [dsn = std::move(dsn), timeout, cluster = std::make_shared<const sampler::ClusterInfoSampler>()](
             platform::http::ResponseWriter& w, const platform::http::Request& r) {
    // Logged and answered already; a handler has nobody else to tell.
    (void)ServeOnOwnConnection(*cluster, dsn.Get(), w, r, timeout);
  };
}

}  // namespace tarnix::handlers
