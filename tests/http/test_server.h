// A server on 127.0.0.1 with a free port serving on its own thread, and the
// plain blocking client calls the server tests drive it with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace platform::http::testutil {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = ServerOptions())
      : server_(std::move(options)) {
    platform::Error e = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(e.ok()) << e.message();
    thread_ = std::thread([this, handler] { serve_error_ = server_.Serve(handler); });
  }
  ~TestServer() { (void)Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Shuts down and returns what Serve returned.
  platform::Error Stop() {
    if (thread_.joinable()) {
      server_.Shutdown();
      thread_.join();
    }
    return serve_error_;
  }
  Server& server() { return server_; }
  int port() const { return server_.Port(); }
  std::thread& thread() { return thread_; }

 private:
  Server server_;
  std::thread thread_;
  platform::Error serve_error_;
};

// A blocking client socket whose reads give up after `recv_timeout_s`
// seconds; -1 when it cannot connect.
inline int Connect(int port, int recv_timeout_s = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{recv_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `s`; false when the connection took less.
inline bool Send(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Everything until the server closes (or the read timeout).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace platform::http::testutil
