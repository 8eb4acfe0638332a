/*
 * Runs a handler behind a small blocking HTTP server on a free loopback port, in plain text or
 * over TLS. The constructor binds the port and starts a thread that takes one connection at a time
 * and answers one request on each. Every request is turned from Beast's form into the platform's,
 * run against a recording writer, and the recorded answer is sent back. The destructor sets the
 * stop flag, wakes the thread, joins it and only then closes the listening socket.
 */
#include "platform/base/strings.h"
#include "tests/http/web_test_server.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/request.h"

namespace web_test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

template <class Stream>
void ServeOne(Stream& stream, const std::string& remote, const platform::http::Handler& handler) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> in;
  boost::system::error_code ec;
  http::read(stream, buffer, in, ec);
  if (ec) return;

  platform::http::Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  // "/metrics?a=b" gives the path "/metrics" and the query "a=b". Without a "?" the position is
  // npos, and the substring below takes the whole target.
  size_t q = r.target.find('?');
  std::string raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  if (!platform::PercentDecode(raw_path, &r.path)) r.path = raw_path;
  r.proto = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : in) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.host = r.Header("Host");
  r.body = in.body();
  r.remote_addr = remote;

  platform::http::RecordingResponseWriter w;
  handler(w, r);
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(w.Status()));
  // insert adds a field even when the name is already there, so repeated headers all reach the
  // client.
  for (const auto& [name, value] : w.headers().entries()) out.insert(name, value);
  out.body() = w.Body();
  out.keep_alive(false);
  // Has to follow the body, because it derives Content-Length from it.
  out.prepare_payload();
  http::write(stream, out, ec);
}

}  // namespace

WebTestServer::WebTestServer(TlsSource tls, platform::http::Handler handler)
    : tls_(std::move(tls)), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    // Marks the failed start: no thread runs, and the destructor finds nothing to join or close.
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

WebTestServer::~WebTestServer() {
  stop_ = true;
  if (thread_.joinable()) {
    // Wakes the blocked accept.
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  // Closed after the join, so the number cannot be reused for another file while the thread still
  // accepts on it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void WebTestServer::Run() {
  asio::io_context io;
  while (!stop_) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    const std::string remote = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));

    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    // The socket did not take the descriptor over, so it has to be closed by hand.
    if (ec) {
      ::close(fd);
      continue;
    }
    // Asked anew for each connection, so a changed certificate applies from the next one. No
    // source or a null context means plain HTTP.
    std::shared_ptr<asio::ssl::context> context = tls_ ? tls_() : nullptr;
    if (!context) {
      ServeOne(socket, remote, handler_);
    } else {
      // The stream only refers to the socket, so the close at the end of the loop serves both
      // branches.
      asio::ssl::stream<tcp::socket&> stream(socket, *context);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        ServeOne(stream, remote, handler_);
        // Sends close_notify without waiting for the peer's.
        (void)SSL_shutdown(stream.native_handle());
      }
    }
    socket.close(ec);
  }
}

}  // namespace web_test
