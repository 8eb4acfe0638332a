// The server against slow, stalled and hostile clients, the request cap, an
// orderly shutdown and TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "platform/base/thread_annotations.h"
#include "platform/http/request_cap.h"
#include "platform/http/server.h"
#include "tests/http/test_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/wait.h"

namespace platform::http {
namespace {

using test_support::WaitUntil;
using testutil::Connect;
using testutil::ReadToEnd;
using testutil::Send;
using testutil::TestServer;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;


// True once the server has closed `fd` (a read sees the end), within `limit`.
bool ClosedWithin(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string Get(int port, const std::string& path) {
  int fd = Connect(port);
  if (fd < 0) return "";
  (void)Send(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

void Ok(ResponseWriter& w, const Request&) { (void)w.Write("ok"); }

TEST(ServerLimitsTest, StalledAndSlowClientsAreClosedByTheirTimeLimit) {
  ServerOptions options;
  options.read_header_timeout = milliseconds(300);
  options.idle_timeout = milliseconds(600);
  TestServer server(Ok, options);
  struct Case {
    const char* name;
    std::string first;   // sent at once
    bool trickle;        // then one byte every 100 ms
    bool answered;       // a whole request first, then the connection idles
    milliseconds closed_after_at_least;
  } cases[] = {
      {"silent after connecting", "", false, false, milliseconds(250)},
      {"partial request line", "GET /metr", false, false, milliseconds(250)},
      {"one byte at a time", "G", true, false, milliseconds(250)},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, true, milliseconds(500)},
  };
  for (const auto& c : cases) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    (void)Send(fd, c.first);
    if (c.answered) {
      std::string answer;
      char buf[512];
      while (answer.find("\r\n\r\nok") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      ASSERT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
    }
    bool closed = false;
    // Bounded: at most 3 s of trickling.
    for (int i = 0; i < 30 && !closed; ++i) {
      if (c.trickle) (void)Send(fd, "E");
      closed = ClosedWithin(fd, milliseconds(100));
    }
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(took, c.closed_after_at_least) << c.name;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    ::close(fd);
  }
  EXPECT_NE(Get(server.port(), "/").find("\r\n\r\nok"), std::string::npos);
}

TEST(ServerLimitsTest, AtTheConnectionCapTheLongestStalledMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  TestServer server(Ok, options);
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(Connect(server.port()));
    (void)Send(stalled.back(), "GET /par");
    // Apart in time on purpose: the server picks by age, so the ages must differ.
    std::this_thread::sleep_for(milliseconds(50));
  }
  // A real request gets in; the oldest stalled connection was closed for it.
  EXPECT_NE(Get(server.port(), "/").find("\r\n\r\nok"), std::string::npos);
  EXPECT_TRUE(ClosedWithin(stalled[0], milliseconds(1000)));
  EXPECT_FALSE(ClosedWithin(stalled[2], milliseconds(100)));
  for (int fd : stalled) ::close(fd);
}

TEST(ServerLimitsTest, PastTheHeadBudgetTheLongestStalledIsClosed) {
  struct Case {
    const char* name;
    std::string sent;  // each connection's unfinished request
  } cases[] = {
      {"heads", "GET / HTTP/1.1\r\nX-Pad: " + std::string(50000, 'a')},
      {"bodies", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(50000, 'b')},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.head_budget = 200 << 10;  // room for three or four of them
    TestServer server(Ok, options);
    std::vector<int> stalled;
    for (int i = 0; i < 5; ++i) {
      stalled.push_back(Connect(server.port()));
      (void)Send(stalled.back(), c.sent);
      // Apart in time on purpose: the server picks by age, so the ages must
      // differ (and each is read before the next comes).
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(ClosedWithin(stalled[0], milliseconds(1000))) << c.name;
    EXPECT_FALSE(ClosedWithin(stalled[4], milliseconds(100))) << c.name;
    EXPECT_NE(Get(server.port(), "/").find("\r\n\r\nok"), std::string::npos) << c.name;
    for (int fd : stalled) ::close(fd);
  }
}

TEST(ServerLimitsTest, AWriteThatMakesNoProgressFailsTheHandlersWrite) {
  ServerOptions options;
  options.write_timeout = milliseconds(300);
  std::mutex mu;
  std::string write_error;
  std::atomic<bool> done{false};
  TestServer server(
      [&](ResponseWriter& w, const Request&) {
        const std::string piece(1 << 16, 's');
        // Bounded: 1 GiB would never fit in socket buffers.
        for (int i = 0; i < (1 << 14); ++i) {
          platform::Error e = w.Write(piece);
          if (!e.ok()) {
            std::lock_guard<std::mutex> lock(mu);
            write_error = e.message();
            break;
          }
        }
        done = true;
      },
      options);
  int fd = Connect(server.port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  (void)Send(fd, "GET /samples HTTP/1.1\r\nHost: h\r\n\r\n");
  // Never read.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, milliseconds(5000)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(write_error, "write: no progress for 300ms");
  ::close(fd);
}

TEST(ServerLimitsTest, RequestCapAnswers503AtOnceAndCountsIt) {
  std::atomic<int> rejected{0};
  RequestCap cap(2, [&] { ++rejected; });
  platform::Mutex mu;
  platform::CondVar cv;
  bool release = false;
  std::atomic<int> inside{0};
  Handler slow = cap.Wrap([&](ResponseWriter& w, const Request&) {
    ++inside;
    platform::MutexLock lock(&mu);
    cv.WaitFor(&mu, std::chrono::seconds(10), [&]() REQUIRES(mu) { return release; });
    (void)w.Write("slow");
  });
  TestServer server(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/") return Ok(w, r);
        slow(w, r);
      },
      ServerOptions());
  std::vector<std::thread> clients;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { answers[i] = Get(server.port(), "/metrics"); });
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == 2; }, milliseconds(10000))) << inside.load();
  const auto start = Clock::now();
  std::string refused = Get(server.port(), "/metrics");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("the cap of 2 requests at once was reached"), std::string::npos) << refused;
  EXPECT_NE(Get(server.port(), "/").find("\r\n\r\nok"), std::string::npos);  // uncapped paths still answer
  {
    platform::MutexLock lock(&mu);
    release = true;
  }
  cv.SignalAll();
  for (auto& t : clients) t.join();
  for (const auto& a : answers) EXPECT_NE(a.find("\r\n\r\nslow"), std::string::npos) << a;
  EXPECT_EQ(rejected.load(), 1);
  EXPECT_EQ(cap.InFlight(), 0u);
}

TEST(ServerLimitsTest, ShutdownLetsRequestsFinishThenCutsTheRest) {
  struct Case {
    const char* name;
    milliseconds handler_runs;
    bool want_cut;
  } cases[] = {
      {"finishes in time", milliseconds(300), false},
      {"outlasts the timeout", milliseconds(3000), true},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.shutdown_timeout = milliseconds(800);
    std::atomic<bool> started{false};
    auto server = std::make_unique<TestServer>(
        [&](ResponseWriter& w, const Request&) {
          started = true;
          // Writes a line every 50 ms, stopping once a write fails.
          for (auto end = Clock::now() + c.handler_runs; Clock::now() < end;) {
            if (!w.Write("line\n").ok() || !w.Flush().ok()) return;
            std::this_thread::sleep_for(milliseconds(50));
          }
        },
        options);
    int idle = Connect(server->port());
    std::string answer;
    std::thread client([&] { answer = Get(server->port(), "/slow"); });
    EXPECT_TRUE(WaitUntil([&] { return started.load(); }, milliseconds(10000))) << c.name;
    const auto start = Clock::now();
    server->server().Shutdown();
    const auto took = Clock::now() - start;
    client.join();
    EXPECT_TRUE(ClosedWithin(idle, milliseconds(100))) << c.name;
    EXPECT_EQ(server->server().CutRequests(), c.want_cut) << c.name;
    // A finished answer ends with the last chunk; a cut one does not.
    EXPECT_EQ(answer.size() >= 5 && answer.substr(answer.size() - 5) == "0\r\n\r\n", !c.want_cut) << c.name;
    EXPECT_LT(took, milliseconds(2500)) << c.name;
    EXPECT_LT(Connect(server->port()), 0) << "still accepting after shutdown";
    server.reset();  // joins Serve
    ::close(idle);
  }
}

TEST(ServerLimitsTest, TlsConnectionsUseTheContextGivenPerConnection) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs->server_cert_file);
  ctx->use_private_key_file(certs->server_key_file, boost::asio::ssl::context::pem);
  std::atomic<int> asked{0};
  ServerOptions options;
  options.read_header_timeout = milliseconds(500);
  options.tls_context = [&]() -> std::shared_ptr<boost::asio::ssl::context> {
    // The second connection speaks plain HTTP, every other one TLS.
    return ++asked == 2 ? nullptr : ctx;
  };
  TestServer server(Ok, options);
  const std::string url = "127.0.0.1:" + std::to_string(server.port()) + "/";
  std::string curl = "curl -s --max-time 10 -o /dev/null -w '%{http_code}' ";
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  };
  EXPECT_EQ(run(curl + "--cacert " + certs->ca_file + " https://" + url), "200");
  EXPECT_EQ(run(curl + "http://" + url), "200");
  // A client that never completes the handshake is closed by the head limit.
  int fd = Connect(server.port());
  EXPECT_TRUE(ClosedWithin(fd, milliseconds(2000)));
  ::close(fd);
  ASSERT_EQ(asked.load(), 3);
  // Neither TLS nor HTTP: the handshake fails and the connection is closed.
  fd = Connect(server.port());
  (void)Send(fd, std::string("\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  // A plain request on a TLS connection is told what went wrong.
  for (const char* request : {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "POST /x HTTP/1.0\r\n"}) {
    fd = Connect(server.port());
    (void)Send(fd, request);
    EXPECT_EQ(ReadToEnd(fd),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 48\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
        << request;
    ::close(fd);
  }
  certs->Remove();
}

}  // namespace
}  // namespace platform::http
