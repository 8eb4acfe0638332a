#include "tarnix_exporter/node/request_pool.h"

#include <utility>

namespace tarnix::node {

platform::Result<RequestPool> RequestPool::Open(const std::string& dsn, const RequestBounds& bounds) {
  platform::Result<platform::sql::Config> cfg = platform::sql::ParseDsn(dsn);
  if (!cfg.ok()) return cfg.error();
  if (cfg->read_timeout.count() == 0) cfg->read_timeout = bounds.wait_limit;
  auto pool = platform::sql::Pool::Open(std::move(cfg).value());
  if (!pool.ok()) return pool.error();
  (*pool)->SetMaxOpenConns(1);
  (*pool)->SetMaxIdleConns(1);
  (*pool)->SetConnMaxLifetime(std::chrono::seconds(60));
  auto cancel = platform::Canceller::ChildOf(bounds.cancel);
  (*pool)->SetCallBounds(bounds.deadline, cancel);
  return RequestPool(std::move(pool).value(), std::move(cancel));
}

RequestPool& RequestPool::operator=(RequestPool&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->Close();
    pool_ = std::move(other.pool_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

RequestPool::~RequestPool() {
  if (pool_) pool_->Close();
}

}  // namespace tarnix::node
