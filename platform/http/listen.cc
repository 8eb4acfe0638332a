// Server's listeners: addresses bound here, sockets handed over, and the
// ones socket activation passed to the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/addr_info.h"
#include "platform/base/strings.h"
#include "platform/base/unique_fd.h"
#include "platform/http/server.h"
#include "platform/http/server_state.h"

namespace platform::http {

using platform::ErrnoText;

namespace {

// "HOST:PORT" or "[HOST]:PORT".
platform::Error SplitHostPort(const std::string& address, const std::string& prefix, std::string* host,
                              std::string* port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return platform::Error(prefix + "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return platform::Error(prefix + "address " + address + ": missing port in address");
    }
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return platform::Error(prefix + "address " + address + ": missing port in address");
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    if (host->find(':') != std::string::npos) {
      return platform::Error(prefix + "address " + address + ": too many colons in address");
    }
  }
  return platform::Error();
}

// A socket listening on `host` (every local address when empty) and `port`.
platform::Error OpenListener(const std::string& host, const std::string& port, const std::string& prefix,
                             platform::UniqueFd* fd) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  platform::AddrInfo res;
  if (host.empty()) {
    // Every local address: dual-stack IPv6 where the kernel has it.
    for (int family : {AF_INET6, AF_INET}) {
      hints.ai_family = family;
      int rc = res.Resolve(nullptr, port.c_str(), hints);
      if (rc != 0) return platform::Error(prefix + "unknown port " + port + ": " + ::gai_strerror(rc));
      fd->reset(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd->valid() || errno != EAFNOSUPPORT) break;
    }
    if (fd->valid() && res->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
  } else {
    hints.ai_family = AF_UNSPEC;
    int rc = res.Resolve(host.c_str(), port.c_str(), hints);
    if (rc != 0) return platform::Error(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
    fd->reset(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd->valid()) return platform::Error(prefix + "socket: " + ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd->get(), res->ai_addr, res->ai_addrlen) != 0) {
    return platform::Error(prefix + "bind: " + ErrnoText(errno));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) return platform::Error(prefix + "listen: " + ErrnoText(errno));
  return platform::Error();
}

}  // namespace

platform::Error Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port;
  if (platform::Error err = SplitHostPort(address, prefix, &host, &port); !err.ok()) return err;
  if (port.empty()) port.assign(1, '0');
  {
    platform::MutexLock lock(&state_->mu);
    if (state_->shutting_down || state_->serving) return platform::Error("http: Server closed");
  }
  platform::UniqueFd fd;
  if (platform::Error err = OpenListener(host, port, prefix, &fd); !err.ok()) return err;
  return state_->Adopt(std::move(fd), address);
}

platform::Error Server::State::Adopt(platform::UniqueFd fd, std::string address) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6  ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
              : ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                        : 0;
  platform::MutexLock lock(&mu);
  if (shutting_down || serving) return platform::Error("http: Server closed");
  if (listen_fds.empty()) port = bound;
  ports.push_back(bound);
  listen_fds.emplace_back(std::move(fd), std::move(address));
  return platform::Error();
}

platform::Error Server::ListenFd(int fd) {
  const std::string prefix = "listen fd " + std::to_string(fd) + ": ";
  int accepting = 0;
  int type = 0;
  socklen_t len = sizeof(accepting);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return platform::Error(prefix + ErrnoText(errno));
  len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return platform::Error(prefix + ErrnoText(errno));
  if (type != SOCK_STREAM) return platform::Error(prefix + "not a stream socket");
  if (accepting == 0) return platform::Error(prefix + "not a listening socket");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Named by where it listens, as an address given to Listen would be.
  std::string address = "fd " + std::to_string(fd);
  sockaddr_storage ss{};
  len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
    char host[INET6_ADDRSTRLEN] = "";
    int p;
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
      address = std::string("[") + host + "]";
      p = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
      address = host;
      p = ntohs(a->sin_port);
    }
    address += ':';
    address += std::to_string(p);
  }
  return state_->Adopt(platform::UniqueFd(fd), std::move(address));
}

std::vector<int> Server::Ports() const {
  platform::MutexLock lock(&state_->mu);
  return state_->ports;
}

platform::Result<std::vector<int>> InheritedListenFds() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  const std::string pid_value = pid_text != nullptr ? pid_text : "";
  const std::string fds_value = fds_text != nullptr ? fds_text : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (pid_text == nullptr || fds_text == nullptr) return std::vector<int>();
  auto number = [](const std::string& name, const std::string& text) -> platform::Result<long> {
    long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
      return platform::Error(name + "=" + text + ": not a number");
    }
    return n;
  };
  platform::Result<long> pid = number("LISTEN_PID", pid_value);
  if (!pid.ok()) return pid.error();
  platform::Result<long> count = number("LISTEN_FDS", fds_value);
  if (!count.ok()) return count.error();
  if (*pid != static_cast<long>(::getpid())) return std::vector<int>();
  constexpr int kFirst = 3;  // after standard input, output and error
  if (*count > 65536) return platform::Error("LISTEN_FDS=" + fds_value + ": too many");
  std::vector<int> fds;
  for (long i = 0; i < *count; ++i) fds.push_back(kFirst + static_cast<int>(i));
  return fds;
}

}  // namespace platform::http
