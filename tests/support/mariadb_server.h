// A real MariaDB server for tests: initialised in a fresh temporary
// directory, listening on a free port of 127.0.0.1 (and optionally a second
// loopback address), with real authentication. Stopped by its PID and its
// directory removed when the object goes away.
//
// Accounts made at start: kUser and kX509User (who must present a client
// certificate signed by the test CA), both with kPassword, which holds the
// characters "@", ":", "/" and "?" on purpose; both may do anything.
// The database kDatabase exists and is empty.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "tests/support/test_certs.h"

struct st_mysql;

namespace test_support {

struct MariaDbOptions {
  // Serve TLS with certs.server_*; verify client certificates against
  // certs.ca_file. certs must have been made with MakeTestCerts.
  bool tls = false;
  TestCerts certs;
  // Another loopback address to listen on, e.g. "127.0.0.2", which is in no
  // certificate: for host-name checks. Empty = only 127.0.0.1.
  std::string extra_bind_address;
};

class MariaDbServer {
 public:
  static constexpr const char* kUser = "tarnix";
  static constexpr const char* kX509User = "tarnix_x509";
  static constexpr const char* kPassword = "p@ss:w/rd?1";
  static constexpr const char* kDatabase = "tarnix_test";

  // Takes a few seconds: initialising the data directory dominates.
  static platform::Result<std::unique_ptr<MariaDbServer>> Start(const MariaDbOptions& options);

  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;
  ~MariaDbServer();

  int port() const { return port_; }
  const std::string& socket_path() const { return socket_; }

  // "user:password@tcp(host:port)/kDatabase", plus "?params" when given.
  std::string Dsn(const std::string& user, const std::string& password, const std::string& params = "",
                  const std::string& host = "127.0.0.1") const;
  std::string UserDsn(const std::string& params = "") const { return Dsn(kUser, kPassword, params); }

  // Runs a statement as root over the local socket, outside any pool under
  // test. Safe for concurrent use.
  platform::Error Exec(const std::string& sql);
  // Every row of a query as root; NULL reads as "NULL".
  platform::Result<std::vector<std::vector<std::string>>> QueryAll(const std::string& sql);
  // Connections of `user` that the server has now, the caller's excluded.
  platform::Result<int> CountConnections(const std::string& user);

  std::string ErrorLogTail() const;

  // Stops the server and starts it again on the same port with the same
  // data, as an operator's restart: clients see their connections refused
  // meanwhile.
  platform::Error Restart();

 private:
  MariaDbServer() = default;
  // Starts mariadbd on a free port and waits until it answers; pid_ stays
  // -1 when the process exited during start-up.
  // On `port`, or on a free one when 0.
  platform::Error Launch(const MariaDbOptions& options, const std::string& datadir, int port);
  platform::Error ConnectRoot();
  // Closes the root connection and stops the process, keeping the data.
  void Halt();
  void Stop();

  std::string dir_;
  std::string socket_;
  std::string error_log_;
  MariaDbOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
  st_mysql* root_ = nullptr;
};

// Starts one server for a whole test binary (starting takes seconds):
//   ::testing::AddGlobalTestEnvironment(new test_support::MariaDbEnvironment(true));
// With tls = true, test certificates are made and the server serves TLS and
// listens on 127.0.0.2 too.
class MariaDbEnvironment : public ::testing::Environment {
 public:
  explicit MariaDbEnvironment(bool tls) : tls_(tls) {}
  void SetUp() override;
  void TearDown() override;

  // The running server; null when it failed to start (SetUp then failed).
  static MariaDbServer* server();
  static const TestCerts& certs();

 private:
  bool tls_;
};

}  // namespace test_support
