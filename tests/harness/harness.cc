#include "tests/harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "tests/support/wait.h"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes chunked framing; returns false when the framing is broken.
bool Dechunk(const std::string& in, std::string* out) {
  size_t pos = 0;
  out->clear();
  while (true) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    size_t size = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return true;
    if (pos + size > in.size()) return false;
    out->append(in, pos, size);
    pos += size + 2;
  }
}

// True when process `pid` holds the socket that listens on TCP `port`. A free
// port found by FreePort can be taken by another test's process before ours
// binds it; a successful connect alone would then reach the wrong server.
bool ListensOn(pid_t pid, int port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    const std::string link = fd_dir + "/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const auto& inode : inodes) {
      if (inode == target) return true;
    }
  }
  return false;
}

}  // namespace

std::string ExporterBinary() { return TARNIX_EXPORTER_BINARY; }

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout) {
  HttpResponse response;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    response.error = std::string("connect: ") + std::strerror(errno);
    return response;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    response.error = "send failed";
    ::close(fd);
    return response;
  }
  std::string raw;
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      response.error = "timeout";
      ::close(fd);
      return response;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    response.error = "no complete response head";
    return response;
  }
  response.raw_head = raw.substr(0, head_end + 2);
  std::istringstream head(response.raw_head);
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) {
    response.error = "bad status line";
    return response;
  }
  response.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string body = raw.substr(head_end + 4);
  if (strcasecmp(response.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    if (!Dechunk(body, &response.body)) response.error = "broken chunked body";
  } else {
    response.body = std::move(body);
  }
  return response;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ExporterProcess::ExporterProcess() {
  char tmpl[] = "/tmp/tarnix-exporter-test-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
}

ExporterProcess::~ExporterProcess() {
  Stop();
  if (dir_ != "/tmp") {
    ::unlink((dir_ + "/stderr").c_str());
    ::unlink((dir_ + "/stdout").c_str());
    ::rmdir(dir_.c_str());
  }
}

pid_t ExporterProcess::Spawn(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_store;
  argv_store.push_back(ExporterBinary());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);

  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string err_path = dir_ + "/stderr";
  const std::string out_path = dir_ + "/stdout";
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::dup2(out, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool ExporterProcess::Start(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> all = args;
  bool has_listen = false;
  for (const auto& a : args) {
    if (a.rfind("--web.listen-address=", 0) == 0 && !has_listen) {
      has_listen = true;
      // The first address given is the one waited for and talked to.
      port_ = std::atoi(a.substr(a.rfind(':') + 1).c_str());
    }
  }
  if (!has_listen) {
    port_ = FreePort();
    all.push_back("--web.listen-address=127.0.0.1:" + std::to_string(port_));
  }
  pid_ = Spawn(all, env);
  if (pid_ <= 0) return false;
  bool exited = false;
  const bool listening = test_support::WaitUntil(
      [&] {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || ListensOn(pid_, port_);
      },
      timeout, std::chrono::milliseconds(20));
  if (exited) pid_ = -1;
  return listening && !exited;
}

int ExporterProcess::Run(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  pid_ = Spawn(args, env);
  if (pid_ <= 0) return -1;
  return Wait(timeout);
}

int ExporterProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (test_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                              std::chrono::milliseconds(10))) {
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Stop();
  return -1;
}

void ExporterProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!test_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool ExporterProcess::Listening() const { return pid_ > 0 && ListensOn(pid_, port_); }

std::string ExporterProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }
std::string ExporterProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }

bool ExporterProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                    bool stdout) const {
  return test_support::WaitUntil(
      [&] { return (stdout ? Stdout() : Stderr()).find(text) != std::string::npos; }, timeout,
      std::chrono::milliseconds(20));
}

std::string PrometheusQueryValue(int port, const std::string& expr) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : expr) {
    if (std::isalnum(c) || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return PrometheusValue(port, encoded);
}

std::string PrometheusValue(int port, const std::string& encoded_expr) {
  HttpResponse r = HttpGet(port, "/api/v1/query?query=" + encoded_expr);
  if (r.status != 200) return "";
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success") return "";
  const auto& result = j["data"]["result"];
  if (!result.is_array() || result.size() != 1) return "";
  return result[0]["value"][1].get<std::string>();
}

}  // namespace harness
