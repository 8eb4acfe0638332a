#include "tarnix_exporter/handlers/role_port.h"

#include <utility>

#include "platform/log/log.h"
#include "tarnix_exporter/node/facts.h"
#include "tarnix_exporter/node/request_pool.h"

namespace tarnix::handlers {

platform::http::Handler NewRolePortHandler(node::DataSource dsn, RequestTimeouts timeouts) {
  return [dsn = std::move(dsn), timeouts](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    auto db = node::RequestPool::Open(dsn.Get(), node::RequestBounds{ScrapeDeadline(r, timeouts), r.cancel});
    if (!db.ok()) {
      LOG_ERROR("Error opening connection to database: " + db.error().message());
      platform::http::WriteError(w, db.error().message());
      return;
    }
    auto role = node::ReadRolePort(**db);
    if (!role.ok()) {
      LOG_ERROR("Error querying for {ma,agg,leaf}: " + role.error().message());
      platform::http::WriteError(w, role.error().message());
      return;
    }
    // A failed write means the peer is gone; there is nobody left to tell.
    (void)w.Write(role->Text());
  };
}

}  // namespace tarnix::handlers
