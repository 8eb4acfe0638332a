// RequestPool: the node connection of one HTTP request, opened with the
// request's bounds and closed when the request is done with it.
//
//   node::RequestBounds bounds{deadline, request.cancel, std::chrono::seconds(60)};
//   auto db = node::RequestPool::Open(dsn, bounds);
//   if (!db.ok()) return Answer(db.error());
//   auto rows = (*db)->Query("...");    // ends by the deadline, or when the request is cancelled
//
// Every path that talks to the node opens its pool here, so that none goes
// without the request's deadline, its cancellation or the per-request limits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/sql/pool.h"

namespace tarnix::node {

// What bounds one request's work on the node.
struct RequestBounds {
  platform::Deadline deadline;  // unset: none
  // Fired when the request must stop early (its client left, a shutdown ran
  // out of time); may be null.
  std::shared_ptr<platform::Canceller> cancel;
  // Each wait for the node's next bytes, when the connection string sets no
  // readTimeout of its own; 0: none.
  std::chrono::milliseconds wait_limit{0};
};

// A pool of the request's own: at most 1 open and 1 idle connection, each
// living at most 60 seconds, so a request never loads the node with more
// than one statement at a time. Every call on it ends by the bounds'
// deadline, or at once when the bounds' canceller or the pool's own
// (cancel()) fires. Closed on destruction. Move-only.
class RequestPool {
 public:
  // Fails only on a connection string that does not parse (it contacts
  // nothing); the error never holds the password.
  static platform::Result<RequestPool> Open(const std::string& dsn, const RequestBounds& bounds);

  RequestPool(RequestPool&&) noexcept = default;
  RequestPool& operator=(RequestPool&&) noexcept;
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool();

  platform::sql::Pool* operator->() const { return pool_.get(); }
  platform::sql::Pool& operator*() const { return *pool_; }
  // Hands the pool over to a caller that closes it itself, because threads
  // of its own may go on using it after this object is gone (a scraper the
  // deadline left running); this object then closes nothing.
  std::shared_ptr<platform::sql::Pool> Release() && { return std::move(pool_); }
  // A child of the bounds' canceller: firing it stops this pool's work only
  // (a sampler whose reader went away).
  const std::shared_ptr<platform::Canceller>& cancel() const { return cancel_; }

 private:
  RequestPool(std::shared_ptr<platform::sql::Pool> pool, std::shared_ptr<platform::Canceller> cancel)
      : pool_(std::move(pool)), cancel_(std::move(cancel)) {}

  std::shared_ptr<platform::sql::Pool> pool_;
  std::shared_ptr<platform::Canceller> cancel_;
};

}  // namespace tarnix::node
