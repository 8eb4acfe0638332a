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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/dsn.h"

struct st_mysql_res;

namespace platform::sql {

class Pool;

struct Conn;  // one server connection; internal to Pool and Rows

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
  bool Next();
  // Empty after a normal end; the failure when the result ended on an error
  // (an error sent by the server mid-result, a dropped connection).
  platform::Error Err() const { return err_; }
  // Gives the connection back. A few unread rows are read off first; when
  // many remain, the connection is closed instead. Idempotent.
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

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;  // the lease; null once released
  st_mysql_res* result_ = nullptr;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<std::string> columns_;
  platform::Error err_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses dsn and makes a pool; contacts nothing. Fails on a malformed
  // connection string or an unknown "tls" configuration name.
  static platform::Result<std::shared_ptr<Pool>> Open(const std::string& dsn);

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

  // Checks that the server answers, connecting first if needed.
  platform::Error Ping();
  // Sends sql as one plain-text statement and streams its result. A
  // statement without a result set gives a Rows without columns or rows.
  // When an idle connection turns out to have been closed by the server,
  // the statement (or ping) is sent once more on a new connection; so a
  // statement may reach the server twice if the connection broke while it
  // ran. The pool is meant for reading.
  platform::Result<Rows> Query(std::string_view sql);

  // Closes the idle connections at once and each leased one when its Rows
  // lets go of it. Ping and Query fail afterwards. Idempotent.
  void Close();

  // Connections open now, leased, idle or being made.
  int OpenConnections() const;

  const Config& config() const { return config_; }

 private:
  friend class Rows;
  explicit Pool(Config config);

  // fresh: do not reuse an idle connection. *reused tells whether the
  // connection came from the idle list.
  platform::Result<std::unique_ptr<Conn>> Lease(bool fresh, bool* reused);
  void Return(std::unique_ptr<Conn> conn, bool broken);
  bool ExpiredLocked(const Conn& conn) const;

  const Config config_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::milliseconds max_lifetime_{0};
  bool closed_ = false;
};

}  // namespace platform::sql
