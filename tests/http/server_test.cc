#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "tests/http/test_server.h"
#include "tests/support/wait.h"

namespace platform::http {
namespace {

using testutil::Connect;
using testutil::ReadToEnd;
using testutil::TestServer;

void SendText(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

struct RawResponse {
  std::string head;  // status line and header lines, as sent
  std::string body;
};

// Reads one response framed by Content-Length (or by the end of the
// connection when there is none); `pending` carries bytes between calls.
bool ReadResponse(int fd, std::string* pending, RawResponse* out, bool head_request = false) {
  char buf[4096];
  size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
  out->head = pending->substr(0, end + 2);
  pending->erase(0, end + 4);
  size_t cl = out->head.find("\r\nContent-Length: ");
  if (head_request) {
    out->body.clear();
    return true;
  }
  if (cl == std::string::npos) {
    *pending += ReadToEnd(fd);
    out->body = std::move(*pending);
    pending->clear();
    return true;
  }
  size_t len = std::stoul(out->head.substr(cl + 18));
  while (pending->size() < len) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
  out->body = pending->substr(0, len);
  pending->erase(0, len);
  return true;
}

// Sends `request` on a fresh connection and reads one response.
RawResponse Exchange(int port, const std::string& request) {
  RawResponse r;
  int fd = Connect(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return r;
  SendText(fd, request);
  std::string pending;
  EXPECT_TRUE(ReadResponse(fd, &pending, &r)) << request;
  ::close(fd);
  return r;
}

// Runs curl with a bounded time; returns its exit status.
int Curl(const std::string& args) {
  std::string cmd = "curl -s --max-time 20 " + args;
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/http_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Echoes what the server made of the request.
void EchoRequest(ResponseWriter& w, const Request& r) {
  std::string out = r.method + "|" + r.target + "|" + r.path + "|" + r.raw_query + "|" + r.proto + "|" + r.host +
                    "|" + (r.content_length ? std::to_string(*r.content_length) : "-") + "|" + r.body + "|";
  for (const auto& [k, v] : r.headers) out += k + "=" + v + ";";
  (void)w.Write(out);
}

TEST(ServerTest, AnyMethodTokenAndRequestFieldsReachTheHandler) {
  TestServer server(EchoRequest);
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"NOTIFY /x HTTP/1.1\r\nHost: h\r\n\r\n", "NOTIFY|/x|/x||HTTP/1.1|h|-||Host=h;"},
      {"FOO /a%20b?collect[]=x&y HTTP/1.1\r\nhost: h\r\nx-Mixed-CASE: 1\r\nX-Mixed-Case: 2\r\n\r\n",
       "FOO|/a%20b?collect[]=x&y|/a b|collect[]=x&y|HTTP/1.1|h|-||host=h;x-Mixed-CASE=1;X-Mixed-Case=2;"},
      {"POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST|/p|/p||HTTP/1.0||3|abc|Content-Length=3;"},
      {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "PUT|/c|/c||HTTP/1.1|h|-|hi|Host=h;Transfer-Encoding=chunked;"},
      {"GET http://other:1/abs?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET|http://other:1/abs?q=1|/abs|q=1|HTTP/1.1|other:1|-||Host=h;"},
  };
  for (const auto& c : cases) {
    RawResponse r = Exchange(server.port(), c.request);
    EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << c.request;
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(ServerTest, WrittenHeaderNamesAreCanonicalOnTheWire) {
  TestServer server([](ResponseWriter& w, const Request&) {
    w.SetHeader("x-tarnix-role-port", "ma:3306");
    w.SetHeader("X-tarnix-cluster-id", "42");
    w.AddHeader("cache-CONTROL", "no-store");
    (void)w.Write("ma:3306");
  });
  RawResponse r = Exchange(server.port(), "GET /roleport HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(r.head.find("\r\nX-Tarnix-Role-Port: ma:3306\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nX-Tarnix-Cluster-Id: 42\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nContent-Length: 7\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "ma:3306");
}

TEST(ServerTest, ContentTypeIsSniffedUnlessSet) {
  Router router;
  ASSERT_TRUE(router.Handle("/", [](ResponseWriter& w, const Request&) {
    (void)w.Write("<html>\n<head><title>Tarnix exporter</title></head>\n</html>\n");
  }).ok());
  ASSERT_TRUE(router.Handle("/text", [](ResponseWriter& w, const Request&) { (void)w.Write("leaf:3307"); }).ok());
  ASSERT_TRUE(router.Handle("/typed", [](ResponseWriter& w, const Request&) {
    w.SetHeader("content-type", "text/plain; version=0.0.4; charset=utf-8");
    (void)w.Write("<html>");
  }).ok());
  ASSERT_TRUE(router.Handle("/empty", [](ResponseWriter&, const Request&) {}).ok());
  TestServer server([&router](ResponseWriter& w, const Request& r) { router.Serve(w, r); });
  struct Case {
    const char* path;
    const char* want;  // Content-Type line, or "" for none
  } cases[] = {
      {"/favicon.ico", "Content-Type: text/html; charset=utf-8"},
      {"/text", "Content-Type: text/plain; charset=utf-8"},
      {"/typed", "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"/empty", ""},
  };
  for (const auto& c : cases) {
    RawResponse r = Exchange(server.port(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    if (*c.want == '\0') {
      EXPECT_EQ(r.head.find("Content-Type"), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << r.head;
    } else {
      EXPECT_NE(r.head.find(std::string("\r\n") + c.want + "\r\n"), std::string::npos) << c.path << "\n" << r.head;
    }
  }
}

TEST(ServerTest, StatusIsLockedOnceTheBodyBegan) {
  Router router;
  ASSERT_TRUE(router.Handle("/late", [](ResponseWriter& w, const Request&) {
    (void)w.Write("activity\t{}\t{}\n");
    w.SetStatus(503);
    WriteError(w, "sampler failed");
  }).ok());
  ASSERT_TRUE(router.Handle("/early", [](ResponseWriter& w, const Request&) {
    WriteError(w, "connection refused");
  }).ok());
  TestServer server([&router](ResponseWriter& w, const Request& r) { router.Serve(w, r); });

  RawResponse late = Exchange(server.port(), "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(late.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(late.head.find("Nosniff"), std::string::npos);
  EXPECT_EQ(late.body, "activity\t{}\t{}\nsampler failed\n");

  RawResponse early = Exchange(server.port(), "GET /early HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(early.head.substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
  EXPECT_NE(early.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(early.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(early.body, "connection refused\n");

  RawResponse missing = Exchange(server.port(), "GET /none HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(missing.head.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// A 1 MiB body in many small writes: its bytes are a function of position.
std::string BigBody() {
  std::string body;
  body.reserve(1 << 20);
  for (size_t i = 0; body.size() < (1 << 20); ++i) body += "line " + std::to_string(i) + "\n";
  body.resize(1 << 20);
  return body;
}

TEST(ServerTest, LargeBodiesStreamIntact) {
  const std::string big = BigBody();
  Router router;
  auto write_in_pieces = [&big](ResponseWriter& w) {
    for (size_t i = 0; i < big.size(); i += 1000) {
      if (!w.Write(std::string_view(big).substr(i, 1000)).ok()) return;
    }
  };
  ASSERT_TRUE(router.Handle("/stream", [&](ResponseWriter& w, const Request&) { write_in_pieces(w); }).ok());
  ASSERT_TRUE(router.Handle("/declared", [&](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Length", std::to_string(big.size()));
    write_in_pieces(w);
  }).ok());
  // One write of the whole body, after a small one: sent from the caller's
  // memory behind the buffered bytes, in several partial sends.
  auto write_at_once = [&big](ResponseWriter& w) {
    if (!w.Write(std::string_view(big).substr(0, 10)).ok()) return;
    (void)w.Write(std::string_view(big).substr(10));
  };
  ASSERT_TRUE(router.Handle("/once", [&](ResponseWriter& w, const Request&) { write_at_once(w); }).ok());
  ASSERT_TRUE(router.Handle("/declared-once", [&](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Length", std::to_string(big.size()));
    write_at_once(w);
  }).ok());
  // The body as parts handed over at once, the first of them small.
  auto write_parts = [&big](ResponseWriter& w) {
    std::vector<std::string_view> parts = {std::string_view(big).substr(0, 10)};
    for (size_t i = 10; i < big.size(); i += 128 << 10) parts.push_back(std::string_view(big).substr(i, 128 << 10));
    (void)w.WriteParts(parts);
  };
  ASSERT_TRUE(router.Handle("/parts", [&](ResponseWriter& w, const Request&) { write_parts(w); }).ok());
  ASSERT_TRUE(router.Handle("/declared-parts", [&](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Length", std::to_string(big.size()));
    write_parts(w);
  }).ok());
  TestServer server([&router](ResponseWriter& w, const Request& r) { router.Serve(w, r); });
  TempDir dir;
  struct Case {
    const char* path;
    const char* flags;
    const char* want_header;
  } cases[] = {
      {"/stream", "", "Transfer-Encoding: chunked"},
      {"/stream", "-0", "Connection: close"},  // HTTP/1.0: the end of the connection ends the body
      {"/declared", "", "Content-Length: 1048576"},
      {"/once", "", "Transfer-Encoding: chunked"},
      {"/once", "-0", "Connection: close"},
      {"/declared-once", "", "Content-Length: 1048576"},
      {"/parts", "", "Transfer-Encoding: chunked"},
      {"/parts", "-0", "Connection: close"},
      {"/declared-parts", "", "Content-Length: 1048576"},
  };
  for (const auto& c : cases) {
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
    ASSERT_EQ(Curl(std::string(c.flags) + " -D " + (dir / "head").string() + " -o " + (dir / "body").string() + " " +
                   url),
              0)
        << c.path << " " << c.flags;
    std::string head = ReadFile(dir / "head");
    EXPECT_NE(head.find(std::string("\r\n") + c.want_header + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(ReadFile(dir / "body") == big) << c.path << " " << c.flags;
  }
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer server([&](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      peers.push_back(r.remote_addr);
    }
    (void)w.Write("hello");
  });
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  std::string pending;
  RawResponse r;

  SendText(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(ReadResponse(fd, &pending, &r));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.head.find("Connection: close"), std::string::npos);

  // HEAD gets the GET headers and no body; the next answer must still parse.
  SendText(fd, "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(ReadResponse(fd, &pending, &r, /*head_request=*/true));
  EXPECT_NE(r.head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.head;

  SendText(fd, "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ReadResponse(fd, &pending, &r));
  EXPECT_EQ(r.body, "hello");
  EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(ReadToEnd(fd), "");  // the server closed its end
  ::close(fd);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[2]);
  EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u) << peers[0];
}

TEST(ServerTest, MalformedAndOversizeRequestsAreRefused) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 100;
  TestServer server(EchoRequest, options);
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawResponse r = Exchange(server.port(), c.request);
    EXPECT_EQ(r.head.substr(0, c.status_line.size()), c.status_line) << c.request.substr(0, 60);
  }
}

// Every byte until the server closes; `closed` says whether it did within
// the socket's read timeout.
std::string ReadUntilClosed(int fd, bool* closed) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// How many answers `raw` holds: "HTTP/1.1 " and a three-digit status.
size_t StatusLines(const std::string& raw) {
  size_t n = 0;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    const std::string code = raw.substr(at + 9, 4);
    if (code.size() == 4 && std::isdigit(static_cast<unsigned char>(code[0])) && code[3] == ' ') ++n;
  }
  return n;
}

// A body the server cannot frame exactly is refused and its connection
// closed, so nothing behind it is read as a request of its own; a body it
// can frame is followed by the next request on the connection.
TEST(ServerTest, RequestFramingIsExactOrRefused) {
  TestServer server(EchoRequest);
  const std::string chunks = "2\r\nhi\r\n0\r\n\r\n";  // 12 bytes
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and fields
    std::string status_line;
  } cases[] = {
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK"},
      {"chunked in capitals, empty elements around it",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , CHUNKED ,\r\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 with an empty Host", "POST / HTTP/1.1\r\nHost:\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 12\r\n",
       "HTTP/1.1 200 OK"},
      {"chunked, then identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip, then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 501 Not Implemented"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x-new\r\n", "HTTP/1.1 501 Not Implemented"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"chunked on two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip line, then chunked line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"chunked with a parameter", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked; q=\"1\"\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"empty list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n", "HTTP/1.1 400 Bad Request"},
      {"only commas", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , ,\r\n", "HTTP/1.1 400 Bad Request"},
      {"quoted coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \"chunked\"\r\n", "HTTP/1.1 400 Bad Request"},
      {"blank inside a coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chun ked\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"parameter without a value", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip;q\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length, then chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"identity with Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 12\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 with two Hosts", "POST / HTTP/1.1\r\nHost: h\r\nHost: i\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    SendText(fd, c.head + "\r\n" + chunks + next);
    ::shutdown(fd, SHUT_WR);  // the server closes once it has answered what it takes
    bool closed = false;
    const std::string answer = ReadUntilClosed(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    if (c.status_line == "HTTP/1.1 200 OK") {
      EXPECT_EQ(StatusLines(answer), 2u) << answer;
      EXPECT_NE(answer.find("GET|/next|"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(StatusLines(answer), 1u) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
  }
}

// `prefix` + filler + `suffix`, `size` bytes in all.
std::string Padded(const std::string& prefix, const std::string& suffix, size_t size) {
  return prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
}

// A head of `size` bytes with `fields` header fields (Host first), the filler
// spread evenly over the other fields.
std::string HeadOfFields(size_t fields, size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::string tail = "\r\n";
  for (size_t i = 1; i < fields; ++i) {
    size_t left = size - head.size() - tail.size();
    std::string prefix = "F";
    prefix += std::to_string(i) + ": ";
    size_t this_one = i + 1 == fields ? left : left / (fields - i);
    head += Padded(prefix, "\r\n", this_one);
  }
  return head + tail;
}

// Each limit, at the limit and one byte over, with the bulk of the head in
// a different place; after each refusal the server serves the next request.
TEST(ServerTest, HeadLimitsHoldForEveryPartOfTheHead) {
  for (size_t limit : {size_t{64} << 10, size_t{1} << 20}) {
    ServerOptions options;
    options.max_header_bytes = limit;
    options.max_header_fields = 100;
    TestServer server([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); }, options);
    auto request_line = [](size_t size) { return Padded("GET /", " HTTP/1.1\r\nHost: h\r\n\r\n", size); };
    auto field_name = [](size_t size) { return Padded("GET / HTTP/1.1\r\nHost: h\r\nX", ": v\r\n\r\n", size); };
    auto field_value = [](size_t size) { return Padded("GET / HTTP/1.1\r\nHost: h\r\nX-Big: ", "\r\n\r\n", size); };
    struct Case {
      std::string name;
      std::string request;
      std::string status_line;
    } cases[] = {
        {"request line at the limit", request_line(limit), "HTTP/1.1 200 OK"},
        {"request line one over", request_line(limit + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"field name at the limit", field_name(limit), "HTTP/1.1 200 OK"},
        {"field name one over", field_name(limit + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"field value at the limit", field_value(limit), "HTTP/1.1 200 OK"},
        {"field value one over", field_value(limit + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        // Still arriving when refused: the answer must not be lost to a reset.
        {"field value far over", field_value(limit + (512 << 10)), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many fields at the limit", HeadOfFields(40, limit), "HTTP/1.1 200 OK"},
        {"many fields one over", HeadOfFields(40, limit + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"fields at the count", HeadOfFields(100, 4000), "HTTP/1.1 200 OK"},
        {"fields one over the count", HeadOfFields(101, 4000), "HTTP/1.1 431 Request Header Fields Too Large"},
        // Beyond the largest name or value an ordinary field container holds.
        {"field value of 65,534 bytes",
         Padded("GET / HTTP/1.1\r\nHost: h\r\nX-Big: ", std::string(65534, 'v') + "\r\n\r\n", 65534 + 41),
         limit > 65534 + 41 ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large"},
        {"field name of 65,534 bytes",
         Padded("GET / HTTP/1.1\r\nHost: h\r\n", std::string(65534, 'n') + ": v\r\n\r\n", 65534 + 41),
         limit > 65534 + 41 ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
      RawResponse r = Exchange(server.port(), c.request);
      EXPECT_EQ(r.head.substr(0, c.status_line.size()), c.status_line) << c.name << " (limit " << limit << ")";
      RawResponse next = Exchange(server.port(), "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(next.head.substr(0, 15), "HTTP/1.1 200 OK") << "after " << c.name;
    }
  }
}

TEST(ServerTest, HandlerThatThrowsEndsOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/late") (void)w.Write(std::string(100000, 'x'));
    if (r.path != "/ok") throw std::length_error("field value too large");
    (void)w.Write("fine");
  });
  // Before the answer began: 500, then the connection closes.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = ReadToEnd(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  ::close(fd);
  // After it began: the chunked body is cut short (no last chunk).
  fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  answer = ReadToEnd(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(answer.substr(answer.size() - 5), "0\r\n\r\n");
  ::close(fd);
  EXPECT_EQ(Exchange(server.port(), "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n").body, "fine");
}

// A handler that cannot complete its answer aborts it: the client gets what
// was written and can tell that the rest is missing, and the connection
// serves nothing more.
TEST(ServerTest, AbortedAnswersEndCutShortAndTheConnectionCloses) {
  std::atomic<int> writes_after_abort{0};
  auto cut = [&](ResponseWriter& w) {
    (void)w.Write("error line\n");
    w.Abort();
    if (w.Write("more\n").ok() || w.Flush().ok()) ++writes_after_abort;
  };
  Router router;
  ASSERT_TRUE(router.Handle("/held", [&](ResponseWriter& w, const Request&) {
    (void)w.Write("row 1\n");
    cut(w);
  }).ok());
  ASSERT_TRUE(router.Handle("/flushed", [&](ResponseWriter& w, const Request&) {
    (void)w.Write("row 1\n");
    (void)w.Flush();
    cut(w);
  }).ok());
  ASSERT_TRUE(router.Handle("/declared", [&](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Length", "100");
    (void)w.Write("row 1\n");
    cut(w);
  }).ok());
  ASSERT_TRUE(router.Handle("/nothing", [&](ResponseWriter& w, const Request&) { w.Abort(); }).ok());
  TestServer server([&router](ResponseWriter& w, const Request& r) { router.Serve(w, r); });
  const bool have_curl = Curl("--version >/dev/null") == 0;
  struct Case {
    const char* path;
    std::string framing;  // the header that frames the body; "" for no answer
    bool head_at_abort;   // the head went out with the abort, saying the close
    int curl_exit;        // partial file, or empty reply
  } cases[] = {
      // The head was still held back: it goes out chunked, not with the
      // length of what little was written.
      {"/held", "Transfer-Encoding: chunked", true, 18},
      {"/flushed", "Transfer-Encoding: chunked", false, 18},
      {"/declared", "Content-Length: 100", true, 18},
      {"/nothing", "", false, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    // A second request behind it on the same connection is never served.
    SendText(fd, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\nGET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    bool closed = false;
    const std::string answer = ReadUntilClosed(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    if (c.framing.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_EQ(StatusLines(answer), 1u) << answer;
      EXPECT_NE(answer.find("\r\n" + c.framing + "\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("\r\nConnection: close\r\n") != std::string::npos, c.head_at_abort) << answer;
      EXPECT_NE(answer.find("row 1\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("error line\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << answer;
    }
    if (have_curl) {
      EXPECT_EQ(Curl("-o /dev/null http://127.0.0.1:" + std::to_string(server.port()) + c.path), c.curl_exit);
    }
  }
  EXPECT_EQ(writes_after_abort.load(), 0);
}

TEST(ServerTest, ExpectContinueBodyIsRead) {
  TestServer server([](ResponseWriter& w, const Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  TempDir dir;
  {
    std::ofstream(dir / "upload", std::ios::binary) << std::string(300000, 'u');
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
  ASSERT_EQ(Curl("-H 'Expect: 100-continue' --data-binary @" + (dir / "upload").string() + " -o " +
                 (dir / "out").string() + " " + url),
            0);
  EXPECT_EQ(ReadFile(dir / "out"), "300000");
}

TEST(ServerTest, ConnectionCapHoldsBackNewConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, served{0};
  ServerOptions options;
  options.max_connections = 1;
  TestServer server(
      [&](ResponseWriter& w, const Request& r) {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (r.path == "/hold") {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        }
        --running;
        ++served;
        (void)w.Write("done");
      },
      options);

  int first = Connect(server.port());
  ASSERT_GE(first, 0);
  SendText(first, "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Until its head is complete, the first connection could be evicted to
  // make room; once in a request it cannot.
  test_support::WaitUntil([&] { return running.load() != 0; }, std::chrono::milliseconds(5000),
                          std::chrono::milliseconds(10));
  ASSERT_EQ(running.load(), 1);
  // The second connection completes in the backlog, but is not served.
  int second = Connect(server.port());
  ASSERT_GE(second, 0);
  SendText(second, "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(served.load(), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string pending;
  RawResponse r;
  ASSERT_TRUE(ReadResponse(first, &pending, &r));
  pending.clear();
  ASSERT_TRUE(ReadResponse(second, &pending, &r));
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(most.load(), 1);
  ::close(first);
  ::close(second);
}

TEST(ServerTest, ListenErrorsNameTheAddress) {
  Server taken;
  ASSERT_TRUE(taken.Listen("127.0.0.1:0").ok());
  ASSERT_GT(taken.Port(), 0);
  std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"9104", "listen tcp 9104: address 9104: missing port in address"},
      {"127.0.0.1:notaport", "listen tcp 127.0.0.1:notaport: "},
  };
  for (const auto& c : cases) {
    Server s;
    platform::Error e = s.Listen(c.address);
    ASSERT_FALSE(e.ok()) << c.address;
    EXPECT_EQ(e.message().substr(0, c.want.size()), c.want);
  }
}

TEST(ServerTest, ListensOnEveryAddressAndOnIpv6Loopback) {
  for (const char* address : {":0", "[::1]:0"}) {
    Server s;
    platform::Error e = s.Listen(address);
    if (!e.ok() && std::string(address) == "[::1]:0") continue;  // no IPv6 loopback on this host
    ASSERT_TRUE(e.ok()) << address << ": " << e.message();
    EXPECT_GT(s.Port(), 0);
  }
  // The all-addresses form answers on IPv4 loopback too.
  Server s;
  ASSERT_TRUE(s.Listen(":0").ok());
  std::thread t([&] { EXPECT_TRUE(s.Serve([](ResponseWriter& w, const Request&) { (void)w.Write("v4"); }).ok()); });
  RawResponse r = Exchange(s.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.body, "v4");
  s.Shutdown();
  t.join();
}

// A socket bound to 127.0.0.1 with a free port, listening when `listen`.
int BoundSocket(int type, bool listen) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  if (listen && ::listen(fd, 16) != 0) return -1;
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Two addresses of its own and a socket handed over already listening, as
// socket activation does: each serves.
TEST(ServerTest, ServesEveryListenerAndAnAdoptedSocket) {
  Server s;
  ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
  ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
  int adopted = BoundSocket(SOCK_STREAM, true);
  ASSERT_GE(adopted, 0);
  const int adopted_port = BoundPort(adopted);
  ASSERT_TRUE(s.ListenFd(adopted).ok());
  std::vector<int> ports = s.Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(s.Port(), ports[0]);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(ports[2], adopted_port);
  std::thread t([&] {
    EXPECT_TRUE(s.Serve([](ResponseWriter& w, const Request& r) { (void)w.Write("hello " + r.path); }).ok());
  });
  for (int port : ports) {
    EXPECT_EQ(Exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n").body, "hello /x") << port;
  }
  s.Shutdown();
  t.join();
  EXPECT_LT(Connect(adopted_port), 0) << "the adopted socket is closed with the server";
}

TEST(ServerTest, ListenFdTakesOnlyListeningStreamSockets) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    const char* name;
    int fd;
    std::string want;
  } cases[] = {
      {"bound, not listening", BoundSocket(SOCK_STREAM, false), "not a listening socket"},
      {"datagram", BoundSocket(SOCK_DGRAM, false), "not a stream socket"},
      {"pipe", pipe_fds[0], "socket operation on non-socket"},
  };
  for (const auto& c : cases) {
    Server s;
    platform::Error e = s.ListenFd(c.fd);
    EXPECT_EQ(e.message(), "listen fd " + std::to_string(c.fd) + ": " + c.want) << c.name;
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), 0) << c.name << ": left to the caller, untouched";
    ::close(c.fd);
  }
  ::close(pipe_fds[1]);
}

TEST(ServerTest, InheritedListenFdsReadsAndClearsTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* pid;  // null: unset
    const char* fds;
    std::vector<int> want;
    std::string error;
  } cases[] = {
      {"none", nullptr, nullptr, {}, ""},
      {"two for this process", self.c_str(), "2", {3, 4}, ""},
      {"for another process", "1", "2", {}, ""},
      {"count not a number", self.c_str(), "two", {}, "LISTEN_FDS=two: not a number"},
      {"pid not a number", "", "1", {}, "LISTEN_PID=: not a number"},
  };
  for (const auto& c : cases) {
    if (c.pid != nullptr) ::setenv("LISTEN_PID", c.pid, 1);
    if (c.fds != nullptr) ::setenv("LISTEN_FDS", c.fds, 1);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    platform::Result<std::vector<int>> got = InheritedListenFds();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr) << c.name;
  }
}

TEST(ServerTest, ShutdownEndsServeAndClosesIdleConnections) {
  auto server = std::make_unique<TestServer>([](ResponseWriter& w, const Request&) { (void)w.Write("x"); });
  int fd = Connect(server->port());
  ASSERT_GE(fd, 0);
  SendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string pending;
  RawResponse r;
  ASSERT_TRUE(ReadResponse(fd, &pending, &r));
  // Let the connection settle into waiting for its next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  platform::Error e = server->Stop();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
}

}  // namespace
}  // namespace platform::http
