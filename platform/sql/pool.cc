#include "platform/sql/pool.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/log/log.h"
#include "platform/sql/call_wait.h"
#include "platform/sql/login_guard.h"
#include "platform/sql/tls.h"

namespace platform::sql {

struct Conn {
  MYSQL* mysql = nullptr;
  std::chrono::steady_clock::time_point created;
  unsigned long thread_id = 0;  // the server's id of this connection, for KILL QUERY
  ~Conn() {
    if (mysql != nullptr) mysql_close(mysql);
  }
};

namespace {

using internal::CallWait;
using internal::CheckBeforeWaiting;
using internal::Cut;
using internal::CutError;
using internal::CutSocket;
using internal::Drive;
using internal::GreetingTls;
using internal::InstallLoginPlugins;
using internal::LoginPolicy;
using internal::PeekGreetingTls;
using internal::ScopedLoginPolicy;
using internal::Wait;
using std::chrono::milliseconds;

constexpr int kMaxRowsToSkipOnClose = 1000;
// The client library runs each call on a stack of its own in non-blocking
// mode; a TLS handshake needs more than its small default.
constexpr size_t kClientCallStack = 256 * 1024;
// A kill is a courtesy to the node: it must not hold up the caller long.
constexpr milliseconds kKillLimit{1000};
// A wait for a free connection that a Canceller may end checks it this often:
// a condition variable cannot watch the canceller's descriptor.
constexpr milliseconds kCancelCheck{10};

// The client library needs one process-wide set-up, and per-thread state on
// every thread that calls it; threads come from other modules, so each one
// gets its state on first use and gives it back when it ends.
void EnsureClientLibrary() {
  static const int kLibraryInit = mysql_library_init(0, nullptr, nullptr);
  (void)kLibraryInit;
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

bool ClearTextPluginAllowed(const Config& cfg) {
  // "preferred" may end up in plain text, so it does not count as TLS here.
  const bool private_channel = cfg.net == "unix" || (!cfg.tls_name.empty() && cfg.tls_name != "preferred");
  return cfg.allow_cleartext_passwords && private_channel;
}

// The login of a node that asked to continue with a plugin outside
// AllowedAuthPlugins. The client library's own text names the wrong plugin
// (the greeting's, cut short), and the name the node sent is not kept
// anywhere the library promises, so the text says what may be used instead.
platform::Error RefusedPluginError(const Config& cfg) {
  std::string text = "login refused: the node asked for an authentication plugin that could reveal the password; "
                     "only " + AllowedAuthPlugins(cfg) + " are used";
  if (!ClearTextPluginAllowed(cfg)) {
    text += cfg.allow_cleartext_passwords
                ? " (allowCleartextPasswords=true lets mysql_clear_password in only over TLS or a Unix socket)"
                : " (mysql_clear_password needs allowCleartextPasswords=true and TLS or a Unix socket)";
  }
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

}  // namespace

std::string AllowedAuthPlugins(const Config& cfg) {
  // None of these sends the password itself over a plain connection: the
  // native and ed25519 plugins answer a challenge, the SHA-256 ones (ours, see
  // login_guard.h) send it only over TLS or a Unix socket, otherwise
  // encrypted with a key the operator gave, never with one the node sends.
  std::string plugins = "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
  if (ClearTextPluginAllowed(cfg)) plugins += ",mysql_clear_password";
  return plugins;
}

namespace {

// Applies the transport-security choice of the connection string.
platform::Error ConfigureTls(MYSQL* mysql, const Config& cfg) {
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
  std::optional<TlsConfig> tls = LookupTlsConfig(cfg.tls_name);
  if (!tls) return platform::Error("invalid value / unknown config name: " + cfg.tls_name);
  // The library opens these files itself at every connect, blocking: each is
  // checked first, so that one swapped for a FIFO or a huge file is an error
  // instead of a connect that never ends.
  for (const std::string* file : {&tls->ca_file, &tls->cert_file, &tls->key_file}) {
    if (file->empty()) continue;
    platform::Error checked = platform::CheckFile(*file, platform::kMaxCertificateFileBytes);
    if (!checked.ok()) return checked.Wrap("TLS configuration " + cfg.tls_name + ": ");
  }
  mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, tls->ca_file.c_str());
  if (!tls->cert_file.empty() && !tls->key_file.empty()) {
    mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, tls->cert_file.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, tls->key_file.c_str());
  }
  return {};
}

// Every option of a new handle: non-blocking calls, no reconnect, the
// character set, the login plugins it may use and transport security.
platform::Error ConfigureHandle(MYSQL* m, const Config& cfg) {
  size_t stack = kClientCallStack;
  if (mysql_options(m, MYSQL_OPT_NONBLOCK, &stack) != 0) {
    return platform::Error("out of memory making a connection handle");
  }
  const my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);  // a reconnect would hide a lost session
  unsigned int protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // No library time-outs: every wait is bounded here (see Wait).
  std::string charset = cfg.charset.empty() ? "utf8mb4" : cfg.charset;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (!cfg.collation.empty()) {
    // Names were restricted to letters, digits and "_" when parsing.
    std::string init = "SET NAMES " + charset + " COLLATE " + cfg.collation;
    mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  }
  // The server picks the authentication plugin, and the client library
  // would follow it to one that sends the password as it is (the clear-text
  // and dialog plugins), even over plain TCP and even when told not to: any
  // node a probe reaches could collect it. So the library is given the list
  // of plugins it may use, and the clear-text one is on it only when the
  // connection string allows it and the bytes cannot be read on the way.
  const std::string plugins = AllowedAuthPlugins(cfg);
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, plugins.c_str());
  if (cfg.allow_cleartext_passwords) {
    const my_bool yes = 1;
    mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
  }
  return ConfigureTls(m, cfg);
}

// Every TLS setting but "preferred" must never continue in plain.
bool DemandsTls(const Config& cfg) { return !cfg.tls_name.empty() && cfg.tls_name != "preferred"; }

platform::Error NoTlsError(const Config& cfg) {
  return platform::Error("login refused: the node offers no TLS, and tls=" + cfg.tls_name +
                         " does not continue in plain text; enable TLS on the node, or use tls=preferred to "
                         "accept an unencrypted connection");
}

// The bounds of a connect: the request's, and the connection string's.
Wait ConnectWait(const Config& cfg, const platform::Deadline& deadline, const Canceller* cancel) {
  Wait w = CallWait(cfg, deadline, cancel);
  // "timeout" bounds the connect as a whole; readTimeout and writeTimeout
  // bound each of its waits too, so a node that accepts and never greets
  // ends there even without a connect timeout.
  if (cfg.timeout.count() > 0) {
    w.limit = platform::Deadline::After(cfg.timeout);
    w.limit_name = "connect timeout";
    w.limit_length = cfg.timeout;
  }
  return w;
}

// Connects and logs in the configured handle `m`, within `*w`.
platform::Error LogIn(MYSQL* m, const Config& cfg, Wait* w, const std::string& during) {
  std::string host = cfg.net == "tcp" ? cfg.host() : "localhost";
  const char* socket = cfg.net == "unix" ? cfg.addr.c_str() : nullptr;
  const char* db = cfg.dbname.empty() ? nullptr : cfg.dbname.c_str();
  LoginPolicy policy;
  policy.unix_socket = cfg.net == "unix";
  policy.cleartext_allowed = cfg.allow_cleartext_passwords;
  policy.server_pub_key = cfg.server_pub_key;
  ScopedLoginPolicy policy_in_force(m, &policy);
  // Only a demand for TLS that the library does not enforce itself (it
  // refuses a node without TLS only when it verifies the certificate) needs
  // the greeting looked at first.
  bool greeting_checked = !DemandsTls(cfg) || cfg.tls_name != "skip-verify";
  bool greeting_without_tls = false;
  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(&connected, m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db,
                                        cfg.port(), socket, CLIENT_MULTI_RESULTS);
  Drive(m, status, w, [&](int ready) {
    if (!greeting_checked && (ready & MYSQL_WAIT_READ) != 0) {
      greeting_checked = true;
      if (PeekGreetingTls(mysql_get_socket(m)) != GreetingTls::kOffered) {
        greeting_without_tls = true;
        CutSocket(m);  // the library fails on its next read, before it answers
      }
    }
    return mysql_real_connect_cont(&connected, m, ready);
  });
  if (w->cut != Cut::kNone) return CutError(*w, during);
  if (greeting_without_tls || (connected != nullptr && DemandsTls(cfg) && mysql_get_ssl_cipher(m) == nullptr)) {
    return NoTlsError(cfg);
  }
  if (connected == nullptr) {
    if (!policy.refusal.empty()) return platform::Error(policy.refusal);
    if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED) return RefusedPluginError(cfg);
    return DriverError(m);
  }
  return platform::Error();
}

platform::Result<std::unique_ptr<Conn>> Connect(const Config& cfg, const platform::Deadline& deadline,
                                                const Canceller* cancel) {
  EnsureClientLibrary();
  if (platform::Error e = InstallLoginPlugins(); !e.ok()) return e;
  const std::string during = "while connecting to " + cfg.addr;
  Wait w = ConnectWait(cfg, deadline, cancel);
  if (!CheckBeforeWaiting(&w)) return CutError(w, during);

  auto conn = std::make_unique<Conn>();
  conn->mysql = mysql_init(nullptr);
  if (conn->mysql == nullptr) return platform::Error("out of memory making a connection handle");
  MYSQL* m = conn->mysql;

  if (platform::Error e = ConfigureHandle(m, cfg); !e.ok()) return e;
  if (platform::Error e = LogIn(m, cfg, &w, during); !e.ok()) return e;
  conn->created = std::chrono::steady_clock::now();
  conn->thread_id = mysql_thread_id(m);
  return conn;
}

milliseconds AtMost(milliseconds value, milliseconds cap) {
  return value.count() == 0 || value > cap ? cap : value;
}

// Stops the statement that connection `id` runs, from a connection of its
// own. A connection that ends its statement while the kill is on the way
// makes the server answer "unknown thread": nothing was left to stop.
void KillQuery(const Config& cfg, unsigned long id) {
  Config own = cfg;
  own.timeout = AtMost(cfg.timeout, kKillLimit);
  own.read_timeout = AtMost(cfg.read_timeout, kKillLimit);
  own.write_timeout = AtMost(cfg.write_timeout, kKillLimit);
  const platform::Deadline deadline = platform::Deadline::After(kKillLimit);
  const std::string what = "Could not stop the abandoned statement of connection " + std::to_string(id) + " on " +
                           cfg.addr + ": ";
  platform::Result<std::unique_ptr<Conn>> conn = Connect(own, deadline, nullptr);
  if (!conn.ok()) {
    LOG_WARN(what + conn.error().message());
    return;
  }
  MYSQL* m = (*conn)->mysql;
  const std::string sql = "KILL QUERY " + std::to_string(id);
  Wait w = CallWait(own, deadline, nullptr);
  int ret = 0;
  int status = mysql_real_query_start(&ret, m, sql.data(), sql.size());
  Drive(m, status, &w, [&](int ready) { return mysql_real_query_cont(&ret, m, ready); });
  if (w.cut != Cut::kNone) {
    LOG_WARN(what + CutError(w, "while sending " + sql).message());
  } else if (ret != 0 && mysql_errno(m) != ER_NO_SUCH_THREAD) {
    LOG_WARN(what + DriverError(m).message());
  }
}

}  // namespace

// ---------------------------------------------------------------- Pool

Pool::Pool(OpenKey, Config config) : config_(std::move(config)) {}

Pool::~Pool() { Close(); }

platform::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& dsn) {
  platform::Result<Config> cfg = ParseDsn(dsn);
  if (!cfg.ok()) return cfg.error();
  return Open(std::move(cfg).value());
}

platform::Result<std::shared_ptr<Pool>> Pool::Open(Config config) {
  return std::make_shared<Pool>(OpenKey(), std::move(config));
}

void Pool::TrimIdleLocked(std::vector<std::unique_ptr<Conn>>* surplus) {
  while (static_cast<int>(idle_.size()) > max_idle_) {
    surplus->push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;  // closes after the lock: closing talks to the server
  {
    platform::MutexLock lock(&mu_);
    max_open_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked(&surplus);
  }
  freed_.SignalAll();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> surplus;
  {
    platform::MutexLock lock(&mu_);
    max_idle_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked(&surplus);
  }
  freed_.SignalAll();
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  platform::MutexLock lock(&mu_);
  max_lifetime_ = d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

bool Pool::ExpiredLocked(const Conn& conn) const {
  return max_lifetime_.count() > 0 && std::chrono::steady_clock::now() - conn.created >= max_lifetime_;
}

int Pool::OpenConnections() const {
  platform::MutexLock lock(&mu_);
  return open_;
}

platform::Result<std::unique_ptr<Conn>> Pool::Lease(bool fresh, bool* reused, const platform::Deadline& deadline,
                                                   const Canceller* cancel) {
  EnsureClientLibrary();
  std::vector<std::unique_ptr<Conn>> discarded;  // destroyed after the lock is let go
  {
    platform::MutexLock lock(&mu_);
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
        discarded.push_back(std::move(conn));
        continue;
      }
      if (max_open_ == 0 || open_ < max_open_) break;
      Wait w;
      w.deadline = deadline;
      w.cancel = cancel;
      if (!CheckBeforeWaiting(&w)) return CutError(w, "while waiting for a free connection");
      auto changed = [this] {
        mu_.AssertHeld();
        return closed_ || !idle_.empty() || max_open_ == 0 || open_ < max_open_;
      };
      if (cancel != nullptr) {
        auto until = std::chrono::steady_clock::now() + kCancelCheck;
        if (deadline.is_set() && deadline.when() < until) until = deadline.when();
        freed_.WaitUntil(&mu_, until, changed);
      } else if (deadline.is_set()) {
        freed_.WaitUntil(&mu_, deadline.when(), changed);
      } else {
        freed_.Wait(&mu_, changed);
      }
    }
    ++open_;  // the slot is reserved while connecting, so the limit holds
  }
  *reused = false;
  platform::Result<std::unique_ptr<Conn>> conn = Connect(config_, deadline, cancel);
  if (!conn.ok()) {
    {
      platform::MutexLock lock(&mu_);
      --open_;
    }
    freed_.Signal();
  }
  return conn;
}

void Pool::Return(std::unique_ptr<Conn> conn, bool broken) {
  {
    platform::MutexLock lock(&mu_);
    if (!broken && !closed_ && !ExpiredLocked(*conn) && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  freed_.Signal();
  // A conn not kept closes here, outside the lock.
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    platform::MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.SignalAll();
}

void Pool::SetCallBounds(const platform::Deadline& deadline, std::shared_ptr<Canceller> cancel) {
  platform::MutexLock lock(&mu_);
  bound_deadline_ = deadline;
  bound_cancel_ = std::move(cancel);
}

void Pool::Bounds(platform::Deadline* deadline, std::shared_ptr<Canceller>* cancel) const {
  platform::MutexLock lock(&mu_);
  *deadline = deadline->Earlier(bound_deadline_);
  if (*cancel == nullptr) *cancel = bound_cancel_;
}

platform::Error Pool::Ping(const platform::Deadline& call_deadline, const std::shared_ptr<Canceller>& call_cancel) {
  platform::Deadline deadline = call_deadline;
  std::shared_ptr<Canceller> cancel = call_cancel;
  Bounds(&deadline, &cancel);
  platform::Error err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    platform::Result<std::unique_ptr<Conn>> conn = Lease(attempt > 0, &reused, deadline, cancel.get());
    if (!conn.ok()) return conn.error();
    MYSQL* m = (*conn)->mysql;
    Wait w = CallWait(config_, deadline, cancel.get());
    int ret = 0;
    int status = mysql_ping_start(&ret, m);
    Drive(m, status, &w, [&](int ready) { return mysql_ping_cont(&ret, m, ready); });
    if (w.cut != Cut::kNone) {
      Return(std::move(conn).value(), true);
      return CutError(w, "while pinging " + config_.addr);
    }
    err = platform::Error();
    if (ret != 0) err = DriverError(m);
    unsigned int code = err.ok() ? 0 : mysql_errno(m);
    Return(std::move(conn).value(), !err.ok() && IsConnectionBroken(code));
    if (!(reused && ClosedWhileIdle(code))) break;
  }
  return err;
}

platform::Result<Rows> Pool::Query(std::string_view sql, const platform::Deadline& call_deadline,
                                   const std::shared_ptr<Canceller>& call_cancel) {
  platform::Deadline deadline = call_deadline;
  std::shared_ptr<Canceller> cancel = call_cancel;
  Bounds(&deadline, &cancel);
  std::unique_ptr<Conn> conn;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    platform::Result<std::unique_ptr<Conn>> leased = Lease(attempt > 0, &reused, deadline, cancel.get());
    if (!leased.ok()) return leased.error();
    conn = std::move(leased).value();
    MYSQL* m = conn->mysql;
    Wait w = CallWait(config_, deadline, cancel.get());
    int ret = 0;
    int status = mysql_real_query_start(&ret, m, sql.data(), sql.size());
    Drive(m, status, &w, [&](int ready) { return mysql_real_query_cont(&ret, m, ready); });
    if (w.cut != Cut::kNone) {
      unsigned long id = conn->thread_id;
      Return(std::move(conn), true);
      KillQuery(config_, id);
      return CutError(w, "while waiting for the result of the statement");
    }
    if (ret == 0) break;
    platform::Error err = DriverError(m);
    unsigned int code = mysql_errno(m);
    Return(std::move(conn), IsConnectionBroken(code));
    if (attempt > 0 || !reused || !ClosedWhileIdle(code)) return err;
  }
  MYSQL* m = conn->mysql;
  Rows rows;
  rows.pool_ = shared_from_this();
  rows.deadline_ = deadline;
  rows.cancel_ = cancel;
  rows.conn_ = std::move(conn);
  rows.result_ = mysql_use_result(m);  // reads nothing yet: the columns came with the query's answer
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
    deadline_ = other.deadline_;
    cancel_ = std::move(other.cancel_);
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

// Fetches one row within the limits of the query; false with *cut set when
// a limit ended the wait.
static MYSQL_ROW FetchRow(MYSQL* m, MYSQL_RES* result, Wait* w) {
  MYSQL_ROW row = nullptr;
  int status = mysql_fetch_row_start(&row, result);
  Drive(m, status, w, [&](int ready) { return mysql_fetch_row_cont(&row, result, ready); });
  return row;
}

bool Rows::Next() {
  row_ = nullptr;
  lengths_ = nullptr;
  if (result_ == nullptr) return false;
  MYSQL* m = conn_->mysql;
  Wait w = CallWait(pool_->config_, deadline_, cancel_.get());
  MYSQL_ROW row = FetchRow(m, result_, &w);
  if (w.cut != Cut::kNone) {
    err_ = CutError(w, "while reading rows");
    Abandon();
    return false;
  }
  if (row != nullptr) {
    row_ = row;
    lengths_ = mysql_fetch_lengths(result_);
    return true;
  }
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
    Wait w = CallWait(pool_->config_, deadline_, cancel_.get());
    for (int i = 0; i < kMaxRowsToSkipOnClose; ++i) {
      if (FetchRow(conn_->mysql, result_, &w) == nullptr) {
        if (w.cut != Cut::kNone) {
          Abandon();
          return;
        }
        broken = mysql_errno(conn_->mysql) != 0;
        break;
      }
    }
  }
  Release(broken);
}

void Rows::Abandon() {
  unsigned long id = conn_->thread_id;
  std::shared_ptr<Pool> pool = pool_;
  Release(true);
  KillQuery(pool->config_, id);
}

void Rows::Release(bool broken) {
  if (conn_ == nullptr) return;
  MYSQL* m = conn_->mysql;
  Wait w = CallWait(pool_->config_, deadline_, cancel_.get());
  if (result_ != nullptr) {
    // Freeing a streamed result reads all its remaining rows; on a connection
    // that is being discarded, cut it off first so that this ends at once.
    if (broken) CutSocket(m);
    MYSQL_RES* result = std::exchange(result_, nullptr);
    int status = mysql_free_result_start(result);
    Drive(m, status, &w, [&](int ready) { return mysql_free_result_cont(result, ready); });
  }
  // Any further result sets (a procedure call) must be consumed too.
  while (!broken && w.cut == Cut::kNone && mysql_more_results(m)) {
    int ret = 0;
    int status = mysql_next_result_start(&ret, m);
    Drive(m, status, &w, [&](int ready) { return mysql_next_result_cont(&ret, m, ready); });
    if (ret != 0 || w.cut != Cut::kNone) {
      broken = true;
      break;
    }
    MYSQL_RES* extra = mysql_use_result(m);
    if (extra != nullptr) {
      while (FetchRow(m, extra, &w) != nullptr) {
      }
      if (mysql_errno(m) != 0) broken = true;
      int free_status = mysql_free_result_start(extra);
      Drive(m, free_status, &w, [&](int ready) { return mysql_free_result_cont(extra, ready); });
    }
  }
  if (w.cut != Cut::kNone) broken = true;
  pool_->Return(std::move(conn_), broken);
  pool_.reset();
  cancel_.reset();
}

bool Rows::IsNull(size_t i) const { return row_ == nullptr || row_[i] == nullptr; }

std::optional<std::string_view> Rows::Raw(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return std::string_view(row_[i], lengths_[i]);
}

platform::Error Rows::ColumnError(size_t i, const std::string& what) const {
  std::string name = i < columns_.size() ? columns_[i] : "";
  return platform::Error("Scan error on column index " + std::to_string(i) + ", name " + platform::QuoteVerbatim(name) + ": " + what);
}

platform::Result<std::string_view> Rows::ReadView(size_t i) const {
  std::optional<std::string_view> raw = Raw(i);
  if (!raw) return ColumnError(i, "converting NULL to string is unsupported");
  return *raw;
}

platform::Result<std::string> Rows::ReadText(size_t i) const {
  auto view = ReadView(i);
  if (!view.ok()) return view.error();
  return std::string(*view);
}

template <class T>
platform::Result<T> Rows::ReadInteger(size_t i, const char* type_name) const {
  std::optional<std::string_view> raw = Raw(i);
  if (!raw) return ColumnError(i, std::string("converting NULL to ") + type_name + " is unsupported");
  std::string_view s = *raw;
  auto fail = [&](const char* why) {
    return ColumnError(i, "converting " + platform::QuoteVerbatim(s) + " to " + type_name + ": " + why);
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
    return ColumnError(i, "converting " + platform::QuoteVerbatim(s) + " to float64: value out of range");
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return ColumnError(i, "converting " + platform::QuoteVerbatim(s) + " to float64: invalid syntax");
  }
  return value;
}

}  // namespace platform::sql
