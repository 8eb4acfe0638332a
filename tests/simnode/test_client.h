// Helpers for driving the simulated node with real clients: MariaDB
// Connector/C in-process and the mariadb command-line client as a child.
#pragma once

#include <mysql.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace simnode_test {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Mysql = std::unique_ptr<MYSQL, MysqlCloser>;

struct ConnectResult {
  Mysql conn;  // null when connecting failed
  unsigned int error_code = 0;
  std::string error;
};

// Connects with bounded timeouts; `configure` may set further options.
inline ConnectResult Connect(int port, const std::string& user, const std::string& password,
                             const std::function<void(MYSQL*)>& configure = {},
                             const char* database = nullptr) {
  ConnectResult result;
  MYSQL* m = mysql_init(nullptr);
  unsigned int timeout = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (configure) configure(m);
  if (mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), database, port, nullptr, 0) ==
      nullptr) {
    result.error_code = mysql_errno(m);
    result.error = mysql_error(m);
    mysql_close(m);
    return result;
  }
  result.conn.reset(m);
  return result;
}

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command with a time limit and collects what it prints.
inline CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The mariadb client in batch mode (tab-separated, no headers) for one statement.
inline CommandResult RunCli(int port, const std::string& user, const std::string& password,
                            const std::string& statement, const std::string& extra = "") {
  std::string command = "mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P" + std::to_string(port) +
                        " -u'" + user + "'" + (password.empty() ? "" : " -p'" + password + "'") +
                        " --connect-timeout=10 -N -B " + extra + " -e \"" + statement + "\"";
  return Run(command);
}

}  // namespace simnode_test
