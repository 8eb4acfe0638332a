// The node connection of one HTTP request on the samples and role-port paths.
#pragma once

#include <memory>
#include <string>

#include "platform/http/response.h"
#include "platform/sql/pool.h"

namespace tarnix::handlers {

// A pool of the request's own on `dsn`, with the per-request limits
// (request_pool.h), closed when this object goes away on any path. Lives on
// the stack of one request.
class RequestConnection {
 public:
  // When the pool cannot be made, logs why, answers 500 on `w` and leaves
  // pool() null: the handler then has nothing more to do.
  RequestConnection(const std::string& dsn, platform::http::ResponseWriter& w);
  ~RequestConnection();
  RequestConnection(const RequestConnection&) = delete;
  RequestConnection& operator=(const RequestConnection&) = delete;

  platform::sql::Pool* pool() const { return pool_.get(); }

 private:
  std::shared_ptr<platform::sql::Pool> pool_;
};

}  // namespace tarnix::handlers
