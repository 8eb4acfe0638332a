// Request::cancel: fired when the request's client is gone or a shutdown
// cuts it, and never for a request that ends normally.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "platform/base/thread_annotations.h"
#include "platform/http/server.h"
#include "tests/http/test_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/wait.h"

namespace platform::http {
namespace {

using testutil::Connect;
using testutil::ReadToEnd;
using testutil::Send;
using testutil::TestServer;
using std::chrono::milliseconds;

namespace asio = boost::asio;


// Waits (bounded) until `flag` is set; with a short `limit`, checks that it
// stays unset for that long.
bool WaitFor(const std::atomic<bool>& flag, milliseconds limit = milliseconds(10000)) {
  return test_support::WaitUntil([&] { return flag.load(); }, limit);
}

// What a handler that waits for its canceller saw.
struct Waiter {
  std::atomic<bool> started{false};
  std::atomic<bool> fired{false};  // the canceller's fd woke it, not its own time limit
  std::atomic<bool> done{false};

  // Blocks on the request's canceller for up to 10 s, as node work would,
  // then answers.
  Handler handler() {
    return [this](ResponseWriter& w, const Request& r) {
      started = true;
      pollfd p{r.cancel->fd(), POLLIN, 0};
      fired = ::poll(&p, 1, 10000) == 1 && r.cancel->cancelled();
      (void)w.Write(fired ? "cancelled\n" : "not cancelled\n");
      done = true;
    };
  }
};

TEST(ServerCancelTest, ClientDepartureFiresTheCanceller) {
  enum How { kClose, kReset, kHalfClose };
  struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"close", kClose},
      {"reset", kReset},
      // The peer still reads: it gets the answer of a cut-short request.
      {"shutdown of the sending side", kHalfClose},
  };
  for (const auto& c : cases) {
    Waiter waiter;
    TestServer server(waiter.handler());
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(WaitFor(waiter.started)) << c.name;
    ASSERT_FALSE(WaitFor(waiter.done, milliseconds(50))) << c.name;
    if (c.how == kReset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    if (c.how == kHalfClose) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    ASSERT_TRUE(WaitFor(waiter.done)) << c.name;
    EXPECT_TRUE(waiter.fired) << c.name;
    if (c.how == kHalfClose) {
      EXPECT_NE(ReadToEnd(fd).find("\r\n\r\ncancelled\n"), std::string::npos) << c.name;
      ::close(fd);
    }
  }
}

TEST(ServerCancelTest, ClientDepartureFiresTheCancellerOverTls) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs->server_cert_file);
  ctx->use_private_key_file(certs->server_key_file, asio::ssl::context::pem);
  ServerOptions options;
  options.tls_context = [ctx] { return ctx; };
  Waiter waiter;
  Handler wait = waiter.handler();
  TestServer server(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/quick") return (void)w.Write("quick");
        wait(w, r);
      },
      options);

  asio::io_context io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, client_ctx);
  tls.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(server.port())});
  tls.handshake(asio::ssl::stream_base::client);
  // A request first: the next one reaches a connection whose watch of the
  // first was left reading.
  asio::write(tls, asio::buffer(std::string("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  while (answer.find("quick") == std::string::npos && !ec) {
    char buf[512];
    size_t n = tls.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
  }
  ASSERT_NE(answer.find("\r\n\r\nquick"), std::string::npos) << answer;
  // The server shows nothing of its watch on the connection; the pause gives
  // it time to settle into reading before the next request comes.
  std::this_thread::sleep_for(milliseconds(50));
  asio::write(tls, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_TRUE(WaitFor(waiter.started));
  ASSERT_FALSE(WaitFor(waiter.done, milliseconds(50)));
  tls.next_layer().close();  // no close_notify: the peer just goes
  ASSERT_TRUE(WaitFor(waiter.done));
  EXPECT_TRUE(waiter.fired);
  certs->Remove();
}

TEST(ServerCancelTest, ClientThatStopsReadingThenClosesFiresTheCancellerOfABlockedWrite) {
  std::atomic<uint64_t> written{0};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> fired_when_failed{false};
  std::atomic<bool> done{false};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    const std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 4096; ++i) {  // 256 MiB at most: far beyond any socket buffer
      if (!w.Write(chunk).ok()) {
        write_failed = true;
        fired_when_failed = r.cancel->cancelled();
        break;
      }
      written += chunk.size();
    }
    done = true;
  });
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(Send(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Blocked once the count stops growing: the socket buffers are full.
  uint64_t last = 0;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        const uint64_t now = written;
        const bool stopped = now > 0 && now == last;
        last = now;
        return stopped;
      },
      milliseconds(10000), milliseconds(50)));
  ASSERT_FALSE(done);
  ::close(fd);  // with unread bytes: the peer sees a reset
  ASSERT_TRUE(WaitFor(done));
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(fired_when_failed);
}

TEST(ServerCancelTest, ShutdownPastItsTimeoutFiresTheCanceller) {
  ServerOptions options;
  options.shutdown_timeout = milliseconds(200);
  Waiter waiter;
  TestServer server(waiter.handler(), options);
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitFor(waiter.started));
  server.server().BeginShutdown();
  ASSERT_TRUE(WaitFor(waiter.done));
  EXPECT_TRUE(waiter.fired);
  EXPECT_TRUE(server.Stop().ok());
  EXPECT_TRUE(server.server().CutRequests());
  ::close(fd);
}

// A request that runs while its client sends the next ones (pipelined) and
// one that ends normally: nothing is lost, nothing fired, before the handler
// returns or after.
TEST(ServerCancelTest, NormalAndPipelinedRequestsAreNeverCancelled) {
  platform::Mutex mu;
  std::vector<std::shared_ptr<platform::Canceller>> seen;
  std::atomic<bool> slow_started{false};
  std::atomic<int> fired_before_return{0};
  TestServer server([&](ResponseWriter& w, const Request& r) {
    {
      platform::MutexLock lock(&mu);
      seen.push_back(r.cancel);
    }
    if (r.path == "/slow") {
      slow_started = true;
      // Slow on purpose: the next requests arrive while it runs.
      std::this_thread::sleep_for(milliseconds(300));
    }
    if (r.cancel->cancelled()) ++fired_before_return;
    (void)w.Write("path=" + r.path + "\n");
  });
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitFor(slow_started));
  ASSERT_TRUE(Send(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                       "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string all = ReadToEnd(fd);
  for (const char* path : {"/slow", "/a", "/b"}) {
    EXPECT_NE(all.find(std::string("path=") + path + "\n"), std::string::npos) << path << " in " << all;
  }
  ::close(fd);
  EXPECT_EQ(fired_before_return.load(), 0);
  // Nor after: the close of a connection whose requests were all answered
  // fires nothing, however long we look.
  EXPECT_FALSE(test_support::WaitUntil(
      [&] {
        platform::MutexLock lock(&mu);
        for (const auto& c : seen) {
          if (c != nullptr && c->cancelled()) return true;
        }
        return false;
      },
      milliseconds(100)));
  platform::MutexLock lock(&mu);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& c : seen) {
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->cancelled());
  }
  EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
}  // namespace platform::http
