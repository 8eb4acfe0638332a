#include "tarnix_exporter/sample_handlers.h"

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/request_pool.h"
#include "tarnix_exporter/role.h"
#include "tarnix_exporter/sampler/cluster_info.h"

namespace tarnix {
namespace {

// A request's own pool, closed when the request ends on any path.
class RequestPool {
 public:
  // On failure logs it, answers 500 and leaves pool() null.
  RequestPool(const std::string& dsn, platform::http::ResponseWriter& w) {
    auto opened = platform::sql::Pool::Open(dsn);
    if (!opened.ok()) {
      LOG_ERROR("Error opening connection to database: " + opened.error().message());
      platform::http::WriteError(w, opened.error().message());
      return;
    }
    pool_ = std::move(opened).value();
    LimitRequestPool(*pool_);
  }
  ~RequestPool() {
    if (pool_) pool_->Close();
  }
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  platform::sql::Pool* pool() const { return pool_.get(); }

 private:
  std::shared_ptr<platform::sql::Pool> pool_;
};

}  // namespace

platform::http::Handler NewSamplesHandler(std::string dsn, std::vector<sampler::SamplerPtr> enabled) {
  return [dsn = std::move(dsn), enabled = std::move(enabled)](platform::http::ResponseWriter& w,
                                                              const platform::http::Request& r) {
    RequestPool db(dsn, w);
    if (db.pool() == nullptr) return;
    RoleResult role = getRole(*db.pool());
    if (role.error) {
      platform::http::WriteError(w, role.error.message());
      return;
    }
    for (const sampler::SamplerPtr& s : enabled) {
      if (!s->RunOnRole(role.role)) continue;
      if (platform::Error err = s->Sample(w, r, db.pool())) {
        LOG_ERROR("sampler error: " + err.message());
        return;
      }
    }
  };
}

platform::http::Handler NewHostsHandler(std::string dsn) {
  sampler::ClusterScraper cluster;
  cluster.DSN = std::move(dsn);
  return [cluster = std::move(cluster)](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    // The sampler has logged and answered anything worth reporting.
    (void)cluster.Sample(w, r, nullptr);
  };
}

platform::http::Handler NewRolePortHandler(std::string dsn) {
  return [dsn = std::move(dsn)](platform::http::ResponseWriter& w, const platform::http::Request&) {
    RequestPool db(dsn, w);
    if (db.pool() == nullptr) return;
    RoleResult role = getRole(*db.pool());
    if (role.error) {
      platform::http::WriteError(w, role.error.message());
      return;
    }
    (void)w.Write(role.role_port);
  };
}

std::string BuildLandingPage(const std::string& metricPath, const std::string& samplesPath,
                             const std::string& hostsPath) {
  return "<html>\n<head><title>Tarnix exporter</title></head>\n<body>\n<h1>Tarnix exporter</h1>\n"
         "<p><a href='" +
         metricPath + "'>Metrics</a></p>\n<p><a href='" + samplesPath +
         "'>Samples</a></p>\n<p><a href='" + hostsPath + "'>Hosts</a></p>\n</body>\n</html>\n";
}

platform::http::Handler NewLandingPageHandler(std::string page) {
  return [page = std::move(page)](platform::http::ResponseWriter& w, const platform::http::Request&) {
    (void)w.Write(page);
  };
}

}  // namespace tarnix
