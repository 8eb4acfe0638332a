#include "tarnix_exporter/handlers/samples.h"

#include <utility>

#include "platform/log/log.h"
#include "tarnix_exporter/handlers/sampling.h"
#include "tarnix_exporter/node/facts.h"

namespace tarnix::handlers {

platform::http::Handler NewSamplesHandler(node::DataSource dsn, std::vector<sampler::SamplerPtr> enabled,
                                          std::chrono::milliseconds timeout) {
  return [dsn = std::move(dsn), enabled = std::move(enabled), timeout](platform::http::ResponseWriter& w,
                                                                       const platform::http::Request& r) {
    auto db = OpenSamplingPool(dsn.Get(), r, timeout, w);
    if (!db.ok()) return;
    auto role = node::ReadRolePort(**db);
    if (!role.ok()) {
      LOG_ERROR("Error querying for {ma,agg,leaf}: " + role.error().message());
      platform::http::WriteError(w, role.error().message());
      return;
    }
    const sampler::SampleRequest request = ParseSampleRequest(r);
    for (const sampler::SamplerPtr& s : enabled) {
      if (!s->RunOnRole(role->role)) continue;
      if (platform::Error err = ServeSampler(*s, request, **db, w, db->cancel()); !err.ok()) {
        LOG_ERROR("sampler error: " + err.message());
        return;
      }
    }
  };
}

}  // namespace tarnix::handlers
