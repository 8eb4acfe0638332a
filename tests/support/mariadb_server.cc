#include "tests/support/mariadb_server.h"

#include <mysql.h>

#include <chrono>
#include <thread>

#include "tests/support/subprocess.h"

namespace test_support {
namespace {

constexpr std::chrono::seconds kInstallTimeout(120);
constexpr std::chrono::seconds kStartTimeout(60);
constexpr std::chrono::seconds kStopGrace(30);

// Small buffers keep start-up fast and memory low; the tests move little data.
const std::vector<std::string> kServerTuning = {
    "--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M", "--skip-name-resolve",
    "--performance-schema=OFF",
};

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<MariaDbServer>> MariaDbServer::Start(const MariaDbOptions& options) {
  std::unique_ptr<MariaDbServer> s(new MariaDbServer);
  platform::Result<std::string> dir = MakeTempDir("tarnix-mariadb-");
  if (!dir.ok()) return dir.error();
  s->dir_ = *dir;
  s->socket_ = s->dir_ + "/mysqld.sock";
  s->error_log_ = s->dir_ + "/error.log";
  s->options_ = options;
  std::string datadir = s->dir_ + "/data";

  // Temporary tables in a directory of its own: in the shared /tmp a
  // bootstrap running beside other tests once found its temporary table gone
  // and aborted.
  std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + datadir,
                                      "--tmpdir=" + s->dir_, "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  install.insert(install.end(), kServerTuning.begin(), kServerTuning.end());
  if (platform::Error e = RunCommand(install, kInstallTimeout, s->dir_ + "/install.log"); !e.ok()) return e;

  // The free port may be taken by someone else before the server binds it;
  // then the server exits at once and is started again on another port.
  platform::Error started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = s->Launch(options, datadir, 0);
    if (started.ok() || s->pid_ > 0) break;
  }
  if (!started.ok()) return started;

  const std::string pw = Escape(kPassword);
  for (const std::string& sql : {
           "CREATE DATABASE " + std::string(kDatabase),
           "CREATE USER '" + std::string(kUser) + "'@'%' IDENTIFIED BY '" + pw + "'",
           "GRANT ALL ON *.* TO '" + std::string(kUser) + "'@'%'",
           "CREATE USER '" + std::string(kX509User) + "'@'%' IDENTIFIED BY '" + pw + "' REQUIRE X509",
           "GRANT ALL ON *.* TO '" + std::string(kX509User) + "'@'%'",
       }) {
    if (platform::Error e = s->Exec(sql); !e.ok()) return e.Wrap("setting up mariadbd: ");
  }
  return s;
}

platform::Error MariaDbServer::Launch(const MariaDbOptions& options, const std::string& datadir, int port) {
  if (port == 0) {
    platform::Result<int> free = FreeLoopbackPort();
    if (!free.ok()) return free.error();
    port = *free;
  }
  port_ = port;
  std::string bind = "127.0.0.1";
  if (!options.extra_bind_address.empty()) bind += "," + options.extra_bind_address;
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--user=root",
                                   "--datadir=" + datadir,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=" + bind,
                                   "--socket=" + socket_,
                                   "--pid-file=" + dir_ + "/mysqld.pid",
                                   "--log-error=" + error_log_,
                                   "--tmpdir=" + dir_};
  argv.insert(argv.end(), kServerTuning.begin(), kServerTuning.end());
  if (options.tls) {
    argv.push_back("--ssl-ca=" + options.certs.ca_file);
    argv.push_back("--ssl-cert=" + options.certs.server_cert_file);
    argv.push_back("--ssl-key=" + options.certs.server_key_file);
  }
  platform::Result<pid_t> pid = StartProcess(argv, dir_ + "/stdout.log");
  if (!pid.ok()) return pid.error();
  pid_ = *pid;

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  platform::Error connected = ConnectRoot();
  while (!connected.ok()) {
    int status = 0;
    if (WaitProcess(pid_, std::chrono::milliseconds(0), &status)) {
      pid_ = -1;
      return platform::Error("mariadbd exited during start-up: " + ErrorLogTail());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return platform::Error("mariadbd not ready in time: " + connected.message() + "; " + ErrorLogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connected = ConnectRoot();
  }
  return {};
}

MariaDbServer::~MariaDbServer() { Stop(); }

void MariaDbServer::Halt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (root_ != nullptr) {
      mysql_close(root_);
      root_ = nullptr;
    }
  }
  if (pid_ > 0) {
    StopProcess(pid_, kStopGrace);
    pid_ = -1;
  }
}

platform::Error MariaDbServer::Restart() {
  Halt();
  return Launch(options_, dir_ + "/data", port_);
}

void MariaDbServer::Stop() {
  Halt();
  RemoveTree(dir_);
  dir_.clear();
}

platform::Error MariaDbServer::ConnectRoot() {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return platform::Error("mysql_init failed");
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket_.c_str(), 0) == nullptr) {
    platform::Error err(mysql_error(m));
    mysql_close(m);
    return err;
  }
  root_ = m;
  return {};
}

std::string MariaDbServer::Dsn(const std::string& user, const std::string& password, const std::string& params,
                               const std::string& host) const {
  std::string dsn = user + ":" + password + "@tcp(" + host + ":" + std::to_string(port_) + ")/" + kDatabase;
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

platform::Error MariaDbServer::Exec(const std::string& sql) {
  platform::Result<std::vector<std::vector<std::string>>> rows = QueryAll(sql);
  return rows.ok() ? platform::Error() : rows.error();
}

platform::Result<std::vector<std::vector<std::string>>> MariaDbServer::QueryAll(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  if (root_ == nullptr) return platform::Error("no root connection");
  if (mysql_real_query(root_, sql.data(), sql.size()) != 0) return platform::Error(mysql_error(root_));
  std::vector<std::vector<std::string>> out;
  MYSQL_RES* res = mysql_store_result(root_);
  if (res == nullptr) {
    if (mysql_field_count(root_) != 0) return platform::Error(mysql_error(root_));
    return out;
  }
  unsigned int n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    for (unsigned int i = 0; i < n; ++i) r.push_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
    out.push_back(std::move(r));
  }
  mysql_free_result(res);
  return out;
}

platform::Result<int> MariaDbServer::CountConnections(const std::string& user) {
  auto rows = QueryAll("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + Escape(user) +
                       "' AND ID <> CONNECTION_ID()");
  if (!rows.ok()) return rows.error();
  return std::stoi(rows->at(0).at(0));
}

std::string MariaDbServer::ErrorLogTail() const { return FileTail(error_log_, 3000); }

// ---------------------------------------------------------------- environment

namespace {
std::unique_ptr<MariaDbServer>& SharedServer() {
  static std::unique_ptr<MariaDbServer> s;
  return s;
}
TestCerts& SharedCerts() {
  static TestCerts c;
  return c;
}
}  // namespace

void MariaDbEnvironment::SetUp() {
  MariaDbOptions options;
  if (tls_) {
    platform::Result<TestCerts> certs = MakeTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    SharedCerts() = *certs;
    options.tls = true;
    options.certs = *certs;
    options.extra_bind_address = "127.0.0.2";
  }
  platform::Result<std::unique_ptr<MariaDbServer>> s = MariaDbServer::Start(options);
  ASSERT_TRUE(s.ok()) << s.error().message();
  SharedServer() = std::move(s).value();
}

void MariaDbEnvironment::TearDown() {
  SharedServer().reset();
  SharedCerts().Remove();
}

MariaDbServer* MariaDbEnvironment::server() { return SharedServer().get(); }
const TestCerts& MariaDbEnvironment::certs() { return SharedCerts(); }

}  // namespace test_support
