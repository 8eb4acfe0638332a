// Pool: a lazily connecting set of connections to one MySQL-protocol server,
// and Rows: a streamed query result that holds one of those connections.
//
// Opening a pool only parses the connection string; a connection is made when
// a Ping or Query first needs one. A Rows holds the lease on its connection
// until it has been read to the end, closed, or destroyed, so with at most
// one open connection the queries of several threads run one after another:
// a Query or Ping waits while every allowed connection is leased. A caller
// must therefore finish or close one Rows before starting another query on a
// pool of one connection from the same thread.
//
// Error texts are the driver's: "Error <number>: <message>" for an error the
// server reported, the client library's message for a local or network
// failure. None contains the password.
//
// Deadlines and cancellation
// --------------------------
// Every network wait is made by this module (the client library runs in its
// non-blocking mode and this module polls its socket), so each wait ends on
// the first of: the request's Deadline, a Canceller fired by another thread,
// and the connection string's limits. Those limits mean what they say, once:
// "timeout" bounds a whole connect (TCP, greeting, TLS, login), "readTimeout"
// each wait for data from the server, "writeTimeout" each wait to send.
//
//   platform::Deadline deadline = platform::Deadline::After(std::chrono::seconds(2));
//   auto cancel = std::make_shared<Canceller>();   // optional; keep a copy in the waiting thread
//   Result<Rows> rows = pool->Query("SHOW GLOBAL STATUS", deadline, cancel);
//   if (!rows.ok()) { if (platform::IsDeadlineExceeded(rows.error())) ...; }
//   while (rows->Next()) { ... }        // each fetch honours the same deadline and canceller
//   if (!rows->Err().ok()) ...          // ended early: cut short, lost, deadline, cancelled
//
// From another thread, `cancel->Cancel()` ends the waits of every call that was
// given that Canceller, at once (within a poll wake-up), and makes later calls
// with it fail without touching the network (a wait for a free connection
// notices it within 10 ms). It never blocks and never touches
// the connection itself: the thread that made the call does the cutting, so no
// object is freed under the other thread's feet. Cancel() may be called any
// number of times, before, during or after the calls.
//
// What comes back: an Error for which platform::IsDeadlineExceeded() is true
// (the deadline) or platform::IsCancelled() is (the Canceller), from Query,
// Ping, or (after Next returned false) Rows::Err(); both messages begin with
// "deadline exceeded". A connection string limit gives "connect timeout",
// "read timeout" or "write timeout after <duration> while ..." instead, for
// which both are false. What the caller
// took from earlier rows is unaffected; Next returns false from then on. A
// statement cut this way is never sent again.
//
// The connection afterwards: a call ended by the deadline, a Canceller or one
// of the connection string's limits shuts its socket down and gives the
// connection back as broken: it is closed, never leased again, and
// OpenConnections() no longer counts it when the call returns.
//
// The cost on the node: when the cut came while a statement ran (waiting for
// its result or for more rows), the statement is also stopped on the server
// with "KILL QUERY <connection id>", sent from the calling thread on a new,
// short-lived connection of its own (not counted by OpenConnections) before
// the call returns. That takes one connect, login and statement: 2.5 ms
// from the deadline to the return on loopback (bench/sql), and never more
// than 1 s in all (the kill has its
// own 1 s limit, whatever the request's deadline); a kill that fails is
// logged at warn and otherwise ignored. A caller that must answer by the
// deadline therefore should not wait for the querying thread beyond it: fire
// the Canceller (or rely on the shared deadline) and let that thread finish on
// its own; the Rows and Pool it holds keep everything it needs alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/sql/dsn.h"

struct st_mysql_res;

namespace platform::sql {

class Pool;

// The authentication plugins a connection made with `cfg` may follow, comma
// separated: those that never reveal the password, and the clear-text one
// only with allowCleartextPasswords=true over TLS (not "preferred") or a Unix
// socket. A server asking for another plugin gets the login refused, with an
// error that names the plugin.
std::string AllowedAuthPlugins(const Config& cfg);

struct Conn;  // one server connection; internal to Pool and Rows

// Lets one thread end the network waits of calls that others make; see the
// contract above and platform/base/cancel.h.
using Canceller = platform::Canceller;

// The rows of one result, read forward one at a time. Move-only. Every read
// refers to the current row, valid until the next call of Next or Close.
class Rows {
 public:
  Rows();  // an empty result: no columns, no rows
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row. False at the end of the result or on an error;
  // then the connection has gone back to the pool and Err() tells which.
  // Waits for the server within the deadline and canceller the Query had.
  bool Next();
  // Empty after a normal end; the failure when the result ended on an error
  // (an error sent by the server mid-result, a dropped connection, a read
  // timeout, the deadline or the canceller).
  platform::Error Err() const { return err_; }
  // Gives the connection back. A few unread rows are read off first (within
  // the Query's deadline); when many remain, the connection is closed
  // instead. Idempotent.
  void Close();

  const std::vector<std::string>& Columns() const { return columns_; }
  size_t ColumnCount() const { return columns_.size(); }

  // Column reads on the current row; i must be below ColumnCount().
  bool IsNull(size_t i) const;
  // The bytes of a cell as the server sent them, or nullopt for NULL. The
  // view is valid until the next Next or Close.
  std::optional<std::string_view> Raw(size_t i) const;
  // Typed reads fail on NULL, on text that is not a number, on a fraction
  // into an integer, on a negative value into an unsigned type, and on
  // values outside the type's range; the error names the column.
  platform::Result<std::string> ReadText(size_t i) const;
  // ReadText without the copy: valid until the next Next or Close.
  platform::Result<std::string_view> ReadView(size_t i) const;
  platform::Result<int32_t> ReadInt32(size_t i) const;
  platform::Result<uint32_t> ReadUint32(size_t i) const;
  platform::Result<int64_t> ReadInt64(size_t i) const;
  platform::Result<uint64_t> ReadUint64(size_t i) const;
  platform::Result<double> ReadDouble(size_t i) const;

 private:
  friend class Pool;

  template <class T>
  platform::Result<T> ReadInteger(size_t i, const char* type_name) const;
  platform::Error ColumnError(size_t i, const std::string& what) const;
  void Release(bool broken);
  // Cuts the connection after a limit ended a wait mid-statement, and stops
  // the statement on the server.
  void Abandon();

  std::shared_ptr<Pool> pool_;
  platform::Deadline deadline_;
  std::shared_ptr<Canceller> cancel_;
  std::unique_ptr<Conn> conn_;  // the lease; null once released
  st_mysql_res* result_ = nullptr;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<std::string> columns_;
  platform::Error err_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Parses dsn and makes a pool; contacts nothing. Fails on a malformed
  // connection string or an unknown "tls" configuration name.
  static platform::Result<std::shared_ptr<Pool>> Open(const std::string& dsn);
  // The same for a configuration ParseDsn made (and the caller perhaps
  // adjusted); contacts nothing.
  static platform::Result<std::shared_ptr<Pool>> Open(Config config);

  // For Open alone: a pool is always shared.
  Pool(OpenKey, Config config);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Limits; may be changed at any time. 0 open = unlimited (the default);
  // idle defaults to 2 and never exceeds a non-zero open limit; lifetime
  // 0 = forever. A connection older than its lifetime is closed instead of
  // being leased again or returned to the idle list.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::milliseconds d);

  // Checks that the server answers, connecting first if needed. The deadline
  // and canceller also bound the wait for a free connection.
  platform::Error Ping(const platform::Deadline& deadline = {}, const std::shared_ptr<Canceller>& cancel = nullptr);
  // Sends sql as one plain-text statement and streams its result. A
  // statement without a result set gives a Rows without columns or rows.
  // When an idle connection turns out to have been closed by the server,
  // the statement (or ping) is sent once more on a new connection; so a
  // statement may reach the server twice if the connection broke while it
  // ran. The pool is meant for reading. The deadline and canceller bound
  // every wait of this call and of the Rows it returns (see the top).
  platform::Result<Rows> Query(std::string_view sql, const platform::Deadline& deadline = {},
                               const std::shared_ptr<Canceller>& cancel = nullptr);

  // Bounds every later Ping and Query (and their Rows) by `deadline` as
  // well as by the call's own, and gives the calls that name no Canceller
  // `cancel`. For a pool that serves one request: code that only takes the
  // pool then ends by the request's deadline, and firing `cancel` ends it
  // at once.
  void SetCallBounds(const platform::Deadline& deadline, std::shared_ptr<Canceller> cancel);

  // Closes the idle connections at once and each leased one when its Rows
  // lets go of it. Ping and Query fail afterwards. Idempotent.
  void Close();

  // Connections open now, leased, idle or being made.
  int OpenConnections() const;

  const Config& config() const { return config_; }

 private:
  friend class Rows;

  // fresh: do not reuse an idle connection. *reused tells whether the
  // connection came from the idle list.
  platform::Result<std::unique_ptr<Conn>> Lease(bool fresh, bool* reused, const platform::Deadline& deadline,
                                                const Canceller* cancel) EXCLUDES(mu_);
  void Return(std::unique_ptr<Conn> conn, bool broken) EXCLUDES(mu_);
  bool ExpiredLocked(const Conn& conn) const REQUIRES(mu_);
  // Narrows a call's deadline and canceller by those of SetCallBounds.
  void Bounds(platform::Deadline* deadline, std::shared_ptr<Canceller>* cancel) const EXCLUDES(mu_);
  // Drops idle connections beyond the idle limit into *surplus.
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>* surplus) REQUIRES(mu_);

  const Config config_;
  mutable platform::Mutex mu_;
  platform::CondVar freed_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  int max_open_ GUARDED_BY(mu_) = 0;
  int max_idle_ GUARDED_BY(mu_) = 2;
  std::chrono::milliseconds max_lifetime_ GUARDED_BY(mu_){0};
  bool closed_ GUARDED_BY(mu_) = false;
  platform::Deadline bound_deadline_ GUARDED_BY(mu_);
  std::shared_ptr<Canceller> bound_cancel_ GUARDED_BY(mu_);
};

}  // namespace platform::sql
