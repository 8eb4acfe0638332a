// A small loopback HTTP/1.1 server for tests of the web configuration: for
// each connection it asks `tls` for a context (null: plain HTTP), does the
// handshake, reads one request, answers it through `handler` and closes
// ("Connection: close"). One thread; every socket wait is bounded.
#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "platform/http/response.h"

namespace web_test {

class WebTestServer {
 public:
  using TlsSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;
  WebTestServer(TlsSource tls, platform::http::Handler handler);
  ~WebTestServer();
  WebTestServer(const WebTestServer&) = delete;
  WebTestServer& operator=(const WebTestServer&) = delete;

  int port() const { return port_; }

 private:
  void Run();

  TlsSource tls_;
  platform::http::Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace web_test
