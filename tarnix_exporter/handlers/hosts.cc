#include "tarnix_exporter/handlers/hosts.h"

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/sampler/cluster_info.h"

namespace tarnix::handlers {

platform::Error ServeOnOwnConnection(const sampler::Sampler& s, const std::string& dsn,
                                     platform::http::ResponseWriter& w, const platform::http::Request& r,
                                     std::chrono::milliseconds timeout) {
  // The client's defaults: no limit on open connections or their lifetime.
  auto opened = platform::sql::Pool::Open(dsn);
  if (!opened.ok()) {
    const platform::Error& err = opened.error();
    LOG_ERROR("Error opening connection to db: " + err.message());
    LOG_ERROR(err.message());
    platform::http::WriteError(w, err.message());
    return err;
  }
  std::shared_ptr<platform::sql::Pool> db = std::move(opened).value();
  auto cancel = BoundSampling(*db, timeout);
  platform::Error err = ServeSampler(s, ParseSampleRequest(r), *db, w, cancel);
  db->Close();
  return err;
}

platform::http::Handler NewHostsHandler(std::string dsn, std::chrono::milliseconds timeout) {
  return [dsn = std::move(dsn), timeout, cluster = std::make_shared<const sampler::ClusterScraper>()](
             platform::http::ResponseWriter& w, const platform::http::Request& r) {
    // Logged and answered already; a handler has nobody else to tell.
    (void)ServeOnOwnConnection(*cluster, dsn, w, r, timeout);
  };
}

}  // namespace tarnix::handlers
