#include "platform/sql/pool.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/sql/tls.h"

namespace platform::sql {

struct Conn {
  MYSQL* mysql = nullptr;
  std::chrono::steady_clock::time_point created;
  ~Conn() {
    if (mysql != nullptr) mysql_close(mysql);
  }
};

namespace {

constexpr int kMaxRowsToSkipOnClose = 1000;

// The client library needs one process-wide set-up, and per-thread state on
// every thread that calls it; threads come from other modules, so each one
// gets its state on first use and gives it back when it ends.
void EnsureClientLibrary() {
  static const int library_init = mysql_library_init(0, nullptr, nullptr);
  (void)library_init;
  struct ThreadState {
    ThreadState() { mysql_thread_init(); }
    ~ThreadState() { mysql_thread_end(); }
  };
  thread_local ThreadState thread_state;
  (void)thread_state;
}

platform::Error DriverError(MYSQL* mysql) {
  unsigned int code = mysql_errno(mysql);
  std::string text = mysql_error(mysql);
  if (code >= 1000 && code < CR_MIN_ERROR) return platform::Error("Error " + std::to_string(code) + ": " + text);
  if (text.empty()) text = "unknown client error " + std::to_string(code);
  return platform::Error(text);
}

// After these errors the connection is gone or in an unknown protocol
// state, so it must not be leased again.
bool IsConnectionBroken(unsigned int code) {
  if (code >= CR_MIN_ERROR) return true;  // every client-side failure: network, protocol, out of sync
  return code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED || code == ER_NET_READ_ERROR ||
         code == ER_NET_READ_INTERRUPTED || code == ER_NET_ERROR_ON_WRITE || code == ER_NET_WRITE_INTERRUPTED ||
         code == ER_ABORTING_CONNECTION || code == ER_NEW_ABORTING_CONNECTION || code == ER_NET_PACKETS_OUT_OF_ORDER;
}

// The server ends connections that sat idle too long (wait_timeout, a
// restart); the client notices only at the next statement. On a connection
// that came from the idle list, that failure says nothing about the
// statement, so it is sent once more on a new connection.
bool ClosedWhileIdle(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED;
}

unsigned int CeilSeconds(std::chrono::milliseconds d) { return static_cast<unsigned int>((d.count() + 999) / 1000); }

// Applies the transport-security choice of the connection string.
platform::Error ConfigureTLS(MYSQL* mysql, const Config& cfg) {
  const my_bool yes = 1, no = 0;
  if (cfg.tls_name.empty()) return {};
  if (cfg.tls_name == "skip-verify" || cfg.tls_name == "preferred") {
    // "preferred" falls back to plain text when the server offers no TLS.
    if (cfg.tls_name == "skip-verify") mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
    return {};
  }
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  if (cfg.tls_name == "true") return {};  // the TLS library's default trusted roots
  std::optional<TLSConfig> tls = LookupTLSConfig(cfg.tls_name);
  if (!tls) return platform::Error("invalid value / unknown config name: " + cfg.tls_name);
  mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, tls->ca_file.c_str());
  if (!tls->cert_file.empty() && !tls->key_file.empty()) {
    mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, tls->cert_file.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, tls->key_file.c_str());
  }
  return {};
}

platform::Result<std::unique_ptr<Conn>> Connect(const Config& cfg) {
  EnsureClientLibrary();
  auto conn = std::make_unique<Conn>();
  conn->mysql = mysql_init(nullptr);
  if (conn->mysql == nullptr) return platform::Error("out of memory making a connection handle");
  MYSQL* m = conn->mysql;

  const my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);  // a reconnect would hide a lost session
  unsigned int protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (cfg.timeout.count() > 0) {
    unsigned int s = CeilSeconds(cfg.timeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.read_timeout.count() > 0) {
    unsigned int s = CeilSeconds(cfg.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.write_timeout.count() > 0) {
    unsigned int s = CeilSeconds(cfg.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  std::string charset = cfg.charset.empty() ? "utf8mb4" : cfg.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (!cfg.collation.empty()) {
    // Names were restricted to letters, digits and "_" when parsing.
    std::string init = "SET NAMES " + charset + " COLLATE " + cfg.collation;
    mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  }
  if (cfg.allow_cleartext_passwords) {
    const my_bool yes = 1;
    mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
  }
  if (platform::Error e = ConfigureTLS(m, cfg)) return e;

  std::string host = cfg.net == "tcp" ? cfg.host() : "localhost";
  const char* socket = cfg.net == "unix" ? cfg.addr.c_str() : nullptr;
  const char* db = cfg.dbname.empty() ? nullptr : cfg.dbname.c_str();
  if (mysql_real_connect(m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, cfg.port(), socket,
                         CLIENT_MULTI_RESULTS) == nullptr) {
    return DriverError(m);
  }
  conn->created = std::chrono::steady_clock::now();
  return conn;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ---------------------------------------------------------------- Pool

Pool::Pool(Config config) : config_(std::move(config)) {}

Pool::~Pool() { Close(); }

platform::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dsn) {
  platform::Result<Config> cfg = ParseDSN(dsn);
  if (!cfg.ok()) return cfg.error();
  return std::shared_ptr<Pool>(new Pool(std::move(cfg).value()));
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard<std::mutex> lock(mu_);
    max_open_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  freed_.notify_all();
  // surplus closes here, outside the lock: closing talks to the server.
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    std::lock_guard<std::mutex> lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  freed_.notify_all();
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  max_lifetime_ = d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

bool Pool::ExpiredLocked(const Conn& conn) const {
  return max_lifetime_.count() > 0 && std::chrono::steady_clock::now() - conn.created >= max_lifetime_;
}

int Pool::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

platform::Result<std::unique_ptr<Conn>> Pool::Lease(bool fresh, bool* reused) {
  EnsureClientLibrary();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return platform::Error("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!fresh && !ExpiredLocked(*conn)) {
        *reused = true;
        return conn;
      }
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (max_open_ == 0 || open_ < max_open_) break;
    freed_.wait(lock);
  }
  ++open_;  // the slot is reserved while connecting, so the limit holds
  lock.unlock();
  *reused = false;
  platform::Result<std::unique_ptr<Conn>> conn = Connect(config_);
  if (!conn.ok()) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
  }
  return conn;
}

void Pool::Return(std::unique_ptr<Conn> conn, bool broken) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken && !closed_ && !ExpiredLocked(*conn) && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  // A conn not kept closes here, outside the lock.
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
}

platform::Error Pool::Ping() {
  platform::Error err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    platform::Result<std::unique_ptr<Conn>> conn = Lease(attempt > 0, &reused);
    if (!conn.ok()) return conn.error();
    MYSQL* m = (*conn)->mysql;
    err = platform::Error();
    if (mysql_ping(m) != 0) err = DriverError(m);
    unsigned int code = err ? mysql_errno(m) : 0;
    Return(std::move(conn).value(), err && IsConnectionBroken(code));
    if (!(reused && ClosedWhileIdle(code))) break;
  }
  return err;
}

platform::Result<Rows> Pool::Query(std::string_view sql) {
  std::unique_ptr<Conn> conn;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    platform::Result<std::unique_ptr<Conn>> leased = Lease(attempt > 0, &reused);
    if (!leased.ok()) return leased.error();
    conn = std::move(leased).value();
    MYSQL* m = conn->mysql;
    if (mysql_real_query(m, sql.data(), sql.size()) == 0) break;
    platform::Error err = DriverError(m);
    unsigned int code = mysql_errno(m);
    Return(std::move(conn), IsConnectionBroken(code));
    if (attempt > 0 || !reused || !ClosedWhileIdle(code)) return err;
  }
  MYSQL* m = conn->mysql;
  Rows rows;
  rows.pool_ = shared_from_this();
  rows.conn_ = std::move(conn);
  rows.result_ = mysql_use_result(m);
  if (rows.result_ == nullptr) {
    if (mysql_field_count(m) != 0 || mysql_errno(m) != 0) {
      platform::Error err = DriverError(m);
      rows.Release(IsConnectionBroken(mysql_errno(m)));
      return err;
    }
    rows.Release(false);  // a statement without a result set
    return rows;
  }
  unsigned int n = mysql_num_fields(rows.result_);
  MYSQL_FIELD* fields = mysql_fetch_fields(rows.result_);
  rows.columns_.reserve(n);
  for (unsigned int i = 0; i < n; ++i) rows.columns_.emplace_back(fields[i].name, fields[i].name_length);
  return rows;
}

// ---------------------------------------------------------------- Rows

Rows::Rows() = default;

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    result_ = std::exchange(other.result_, nullptr);
    row_ = std::exchange(other.row_, nullptr);
    lengths_ = std::exchange(other.lengths_, nullptr);
    columns_ = std::move(other.columns_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  row_ = nullptr;
  lengths_ = nullptr;
  if (result_ == nullptr) return false;
  MYSQL_ROW row = mysql_fetch_row(result_);
  if (row != nullptr) {
    row_ = row;
    lengths_ = mysql_fetch_lengths(result_);
    return true;
  }
  MYSQL* m = conn_->mysql;
  bool broken = false;
  if (mysql_errno(m) != 0) {
    err_ = DriverError(m);
    broken = IsConnectionBroken(mysql_errno(m));
  }
  Release(broken);
  return false;
}

void Rows::Close() {
  row_ = nullptr;
  lengths_ = nullptr;
  if (conn_ == nullptr) return;
  bool broken = false;
  if (result_ != nullptr) {
    // A short rest is read off so that the connection can serve the next
    // query; a long one costs more than a new connection does.
    broken = true;
    for (int i = 0; i < kMaxRowsToSkipOnClose; ++i) {
      if (mysql_fetch_row(result_) == nullptr) {
        broken = mysql_errno(conn_->mysql) != 0;
        break;
      }
    }
  }
  Release(broken);
}

void Rows::Release(bool broken) {
  if (result_ != nullptr) {
    // Freeing a streamed result reads all its remaining rows; on a connection
    // that is being discarded, cut it off first so that this ends at once.
    if (broken && conn_ != nullptr) shutdown(mysql_get_socket(conn_->mysql), SHUT_RDWR);
    mysql_free_result(result_);
    result_ = nullptr;
  }
  if (conn_ == nullptr) return;
  MYSQL* m = conn_->mysql;
  // Any further result sets (a procedure call) must be consumed too.
  while (!broken && mysql_more_results(m)) {
    if (mysql_next_result(m) != 0) {
      broken = true;
      break;
    }
    MYSQL_RES* extra = mysql_use_result(m);
    if (extra != nullptr) {
      while (mysql_fetch_row(extra) != nullptr) {
      }
      if (mysql_errno(m) != 0) broken = true;
      mysql_free_result(extra);
    }
  }
  pool_->Return(std::move(conn_), broken);
  pool_.reset();
}

bool Rows::IsNull(size_t i) const { return row_ == nullptr || row_[i] == nullptr; }

std::optional<std::string_view> Rows::Raw(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return std::string_view(row_[i], lengths_[i]);
}

platform::Error Rows::ColumnError(size_t i, const std::string& what) const {
  std::string name = i < columns_.size() ? columns_[i] : "";
  return platform::Error("Scan error on column index " + std::to_string(i) + ", name " + Quoted(name) + ": " + what);
}

platform::Result<std::string> Rows::ReadText(size_t i) const {
  std::optional<std::string_view> raw = Raw(i);
  if (!raw) return ColumnError(i, "converting NULL to string is unsupported");
  return std::string(*raw);
}

template <class T>
platform::Result<T> Rows::ReadInteger(size_t i, const char* type_name) const {
  std::optional<std::string_view> raw = Raw(i);
  if (!raw) return ColumnError(i, std::string("converting NULL to ") + type_name + " is unsupported");
  std::string_view s = *raw;
  auto fail = [&](const char* why) {
    return ColumnError(i, "converting " + Quoted(std::string(s)) + " to " + type_name + ": " + why);
  };
  if constexpr (std::is_unsigned_v<T>) {
    if (!s.empty() && s[0] == '-') return fail("negative value into an unsigned type");
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end == s.data()) return fail("invalid syntax");
  if (end != s.data() + s.size()) {
    // "1.5" or "2e3": a number, but not an integer.
    double d;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size()) return fail("value has a fraction or exponent");
    return fail("invalid syntax");
  }
  return value;
}

platform::Result<int32_t> Rows::ReadInt32(size_t i) const { return ReadInteger<int32_t>(i, "int32"); }
platform::Result<uint32_t> Rows::ReadUint32(size_t i) const { return ReadInteger<uint32_t>(i, "uint32"); }
platform::Result<int64_t> Rows::ReadInt64(size_t i) const { return ReadInteger<int64_t>(i, "int64"); }
platform::Result<uint64_t> Rows::ReadUint64(size_t i) const { return ReadInteger<uint64_t>(i, "uint64"); }

platform::Result<double> Rows::ReadDouble(size_t i) const {
  std::optional<std::string_view> raw = Raw(i);
  if (!raw) return ColumnError(i, "converting NULL to float64 is unsupported");
  std::string_view s = *raw;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return ColumnError(i, "converting " + Quoted(std::string(s)) + " to float64: value out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return ColumnError(i, "converting " + Quoted(std::string(s)) + " to float64: invalid syntax");
  }
  return value;
}

}  // namespace platform::sql
