#include "tarnix_exporter/handlers/request_connection.h"

#include <utility>

#include "platform/log/log.h"
#include "tarnix_exporter/request_pool.h"

namespace tarnix::handlers {

RequestConnection::RequestConnection(const std::string& dsn, platform::http::ResponseWriter& w) {
  auto opened = platform::sql::Pool::Open(dsn);
  if (!opened.ok()) {
    LOG_ERROR("Error opening connection to database: " + opened.error().message());
    platform::http::WriteError(w, opened.error().message());
    return;
  }
  pool_ = std::move(opened).value();
  LimitRequestPool(*pool_);
}

RequestConnection::~RequestConnection() {
  if (pool_) pool_->Close();
}

}  // namespace tarnix::handlers
