#include "tests/support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace test_support {

platform::Result<pid_t> StartProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  if (argv.empty()) return platform::Error("no command");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return platform::Error("cannot open " + log_path + ": " + std::strerror(errno));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return platform::Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  return pid;
}

bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  return WaitUntil(
      [&] {
        pid_t r = waitpid(pid, status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      },
      timeout, std::chrono::milliseconds(20));
}

void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status = 0;
  kill(pid, SIGTERM);
  if (WaitProcess(pid, grace, &status)) return;
  kill(pid, SIGKILL);
  WaitProcess(pid, std::chrono::seconds(10), &status);
}

platform::Error RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::string& log_path) {
  platform::Result<pid_t> pid = StartProcess(argv, log_path);
  if (!pid.ok()) return pid.error();
  int status = 0;
  if (!WaitProcess(*pid, timeout, &status)) {
    StopProcess(*pid, std::chrono::seconds(1));
    return platform::Error(argv[0] + " did not finish in time");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return platform::Error(argv[0] + " failed (status " + std::to_string(status) + "): " + FileTail(log_path, 2000));
}

platform::Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return platform::Error("mkdtemp " + templ + ": " + std::strerror(errno));
  return templ;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

platform::Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    close(fd);
    return platform::Error("binding a free port: " + err);
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string FileTail(const std::string& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

ScopedProcess::ScopedProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  platform::Result<pid_t> pid = StartProcess(argv, log_path);
  if (pid.ok()) {
    pid_ = *pid;
  } else {
    error_ = pid.error();
  }
}

void ScopedProcess::Stop() {
  StopProcess(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  platform::Result<std::string> dir = MakeTempDir(prefix);
  if (dir.ok()) {
    path_ = *dir;
  } else {
    error_ = dir.error();
  }
}

}  // namespace test_support
