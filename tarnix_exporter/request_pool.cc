#include "tarnix_exporter/request_pool.h"

#include <chrono>

namespace tarnix {

void LimitRequestPool(platform::sql::Pool& pool) {
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  pool.SetConnMaxLifetime(std::chrono::seconds(60));
}

}  // namespace tarnix
