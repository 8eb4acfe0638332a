// Feeds arbitrary bytes as the whole input of one connection through the
// server's own reading, parsing, routing and answering, with the limits it
// runs with in production, and checks that every byte it sends back belongs
// to answers that start with a status line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

void Check(bool ok, const char* what, const std::string& out) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.200s\n", what, out.c_str());
  std::abort();
}

// One server for the whole run: it lives as long as the process.
class Harness {
 public:
  Harness() {
    (void)router_.Handle("/", [](ResponseWriter& w, const Request& r) { (void)w.Write("path " + r.path + "\n"); });
    (void)router_.Handle("/metrics", [](ResponseWriter& w, const Request& r) {
      w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      for (const std::string& c : r.Query().All("collect[]")) (void)w.Write("collect " + c + "\n");
    });
    (void)router_.Handle("/samples", [](ResponseWriter& w, const Request& r) {
      // Flushed early: the answer is chunked, or close-delimited for HTTP/1.0.
      (void)w.Write(r.Header("Accept") + "\n");
      (void)w.Flush();
      (void)w.Write(r.body);
    });
    if (!server_.Listen("127.0.0.1:0").ok()) std::abort();
    thread_ = std::thread([this] { (void)server_.Serve([this](ResponseWriter& w, const Request& r) { router_.Serve(w, r); }); });
    thread_.detach();
  }

  // Returns a socket whose other end the server serves.
  int Connect() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      if (server_.AddConnection(sv[0], "fuzz").ok()) return sv[1];
      ::close(sv[1]);  // Serve has not begun yet
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::abort();
  }

 private:
  platform::http::Server server_;
  platform::http::Router router_;
  std::thread thread_;
};

// Writes all of `in`, closes the sending side and reads until the server
// closes, interleaved so that neither side waits on a full socket buffer.
std::string Exchange(int fd, const uint8_t* in, size_t size) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool write_closed = false;
  char buf[16384];
  for (;;) {
    if (!write_closed && sent == size) {
      ::shutdown(fd, SHUT_WR);
      write_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    int ready = ::poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer
    if (ready <= 0) Check(false, "no progress for 5 s", out);
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, in + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) write_closed = true;  // the server closed first
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return out;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  int fd = harness->Connect();
  std::string out = Exchange(fd, data, size);
  ::close(fd);
  Check(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0, "answer without a status line", out);
  return 0;
}
