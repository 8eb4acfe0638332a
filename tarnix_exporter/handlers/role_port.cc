#include "tarnix_exporter/handlers/role_port.h"

#include <utility>

#include "tarnix_exporter/handlers/request_connection.h"
#include "tarnix_exporter/role.h"

namespace tarnix::handlers {

platform::http::Handler NewRolePortHandler(std::string dsn, ScrapeTimeouts timeouts) {
  return [dsn = std::move(dsn), timeouts](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    const platform::Deadline deadline = ScrapeDeadline(r, timeouts);
    RequestConnection db(dsn, w);
    if (db.pool() == nullptr) return;
    db.pool()->SetCallBounds(deadline, nullptr);
    RoleResult role = getRole(*db.pool());
    if (!role.error.ok()) {
      platform::http::WriteError(w, role.error.message());
      return;
    }
    // A failed write means the peer is gone; there is nobody left to tell.
    (void)w.Write(role.role_port);
  };
}

}  // namespace tarnix::handlers
