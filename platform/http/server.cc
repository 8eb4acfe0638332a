#include "platform/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Bodies up to this size are sent with a Content-Length; past it the head
// goes out and the body follows in pieces of about this size.
constexpr size_t kBufferLimit = 64 * 1024;

// The most read from a socket at once; a connection's buffer grows by what
// arrives, not by this.
constexpr size_t kReadSize = 16 * 1024;

// How long Shutdown waits for requests in progress.
constexpr std::chrono::seconds kShutdownWait(5);

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Header values must not break the head apart.
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

// Sends all of `data`; returns 0 or the errno that stopped it.
int SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Sends every piece of `parts`, in order, without joining them first (a
// metrics body is megabytes); returns 0 or the errno that stopped it.
int SendAllParts(int fd, std::initializer_list<std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t count = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    iov[count].iov_base = const_cast<char*>(p.data());
    iov[count].iov_len = p.size();
    ++count;
  }
  iovec* next = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return 0;
}

// Parses one request straight into a Request. Beast's own request parser
// keeps fields in a container that throws for a name or value past 64 KiB;
// this one stores them as plain strings, so every size is governed by the
// limits below and reported as an error code, never thrown.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request* req, size_t max_fields) : req_(req), max_fields_(max_fields) {}

  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (req_->headers.size() >= max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_->headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(boost::system::error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    if (length) req_->body.reserve(static_cast<size_t>(*length));
  }

  size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(boost::system::error_code&) override {}

  Request* req_;
  size_t max_fields_;
  int version_ = 0;
};

// Feeds a connection's bytes to the parser of its current request and keeps
// the head within its limit: request line and fields together, counted
// exactly, whatever way the bytes arrived.
class RequestReader {
 public:
  enum class State { kNeedMore, kHeadDone, kComplete, kFailed };

  RequestReader(Request* req, const ServerOptions& options)
      : parser_(req, options.max_header_fields), max_head_(options.max_header_bytes) {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_head_, UINT32_MAX - 1)));
    parser_.body_limit(options.max_body_bytes);
  }

  // Consumes what `buffer` holds. kHeadDone is returned once, when the head
  // is complete and a body is still to come.
  State Parse(beast::flat_buffer& buffer) {
    while (buffer.size() > 0 && !parser_.is_done()) {
      const bool head_was_done = parser_.is_header_done();
      boost::system::error_code ec;
      size_t n = parser_.put(buffer.data(), ec);
      buffer.consume(n);
      if (!head_was_done) {
        head_bytes_ += n;
        // An incomplete head is at least what has arrived.
        size_t seen = head_bytes_ + (parser_.is_header_done() ? 0 : buffer.size());
        if (seen > max_head_) return Fail(bhttp::error::header_limit);
      }
      if (ec == bhttp::error::need_more) break;
      if (ec) return Fail(ec);
      if (!head_was_done && parser_.is_header_done() && !parser_.is_done()) return State::kHeadDone;
    }
    return parser_.is_done() ? State::kComplete : State::kNeedMore;
  }

  // The peer closed its sending side: a body delimited by the end of the
  // stream is complete; anything else was cut short.
  State Eof() {
    if (!parser_.got_some()) return Fail(bhttp::error::end_of_stream);
    boost::system::error_code ec;
    parser_.put_eof(ec);
    if (ec) return Fail(ec);
    return State::kComplete;
  }

  bool GotSome() const { return parser_.got_some(); }
  const RequestParser& parser() const { return parser_; }
  boost::system::error_code error() const { return error_; }

  // The status the request is refused with, or 0 when the peer merely went
  // away (nothing to answer).
  int FailureStatus() const {
    if (error_ == bhttp::error::header_limit) return 431;
    if (error_ == bhttp::error::body_limit) return 413;
    if (error_ == bhttp::error::end_of_stream || error_ == bhttp::error::partial_message) return 0;
    return 400;
  }

 private:
  State Fail(boost::system::error_code ec) {
    error_ = ec;
    return State::kFailed;
  }

  RequestParser parser_;
  size_t max_head_;
  size_t head_bytes_ = 0;
  boost::system::error_code error_;
};

// The ResponseWriter of one request on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool head_request, bool http10, bool keep_alive)
      : fd_(fd), head_request_(head_request), http10_(http10), keep_alive_(keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (!started_) headers_.Set(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (!started_) headers_.Add(name, value);
  }
  void DelHeader(std::string_view name) override {
    if (!started_) headers_.Del(name);
  }
  std::string GetHeader(std::string_view name) const override { return headers_.Get(name); }
  void SetStatus(int code) override {
    if (!started_ && code >= 100 && code <= 999) status_ = code;
  }
  bool Started() const override { return started_; }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return written_; }

  platform::Error Write(std::string_view data) override {
    Start();
    if (err_) return err_;
    if (!BodyAllowed(status_)) {
      return platform::Error("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + data.size() > *declared_) {
      return platform::Error("http: wrote more than the declared Content-Length");
    }
    if (!typed_ && !data.empty()) {
      typed_ = true;
      if (!headers_.Has("Content-Type")) headers_.Set("Content-Type", DetectContentType(data));
    }
    written_ += data.size();
    if (head_request_) return platform::Error();  // counted, never sent
    if (buf_.size() + data.size() <= kBufferLimit) {
      buf_.append(data);
      return err_;
    }
    // Large pieces go straight to the socket behind what is buffered:
    // copying a body of megabytes into the buffer first cost more than
    // building it.
    SendBuffered(false, data);
    return err_;
  }

  platform::Error Flush() override {
    Start();
    if (err_) return err_;
    SendBuffered(false);
    return err_;
  }

  // Completes the answer after the handler returned.
  platform::Error Finish() {
    Start();
    if (err_) return err_;
    SendBuffered(true);
    if (!err_ && framing_ == Framing::kChunked && !head_request_) Send("0\r\n\r\n");
    if (framing_ == Framing::kLength && declared_ && written_ < *declared_ && !head_request_) {
      keep_alive_ = false;  // the peer still waits for the missing bytes
    }
    return err_;
  }

  bool KeepAlive() const { return keep_alive_ && !err_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  void Start() {
    if (started_) return;
    started_ = true;
    headers_.Del("Transfer-Encoding");  // framing is ours
    std::string cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size()) {
        declared_ = n;
      } else {
        headers_.Del("Content-Length");
      }
    }
    for (const std::string& v : headers_.Values("Connection")) {
      if (EqualFold(v, "close")) keep_alive_ = false;
    }
  }

  // Sends the head (once) and whatever body is buffered. `final` says the
  // handler is done, so a head not yet sent can carry the body's length.
  // `more` is body that follows the buffered bytes, sent without a copy.
  void SendBuffered(bool final, std::string_view more = {}) {
    if (err_) return;
    std::string head;
    if (!head_sent_) {
      head = Head(final);
      head_sent_ = true;
    }
    std::string_view body[2];
    char size[32];
    std::string_view chunk_start, chunk_end;
    const size_t body_size = buf_.size() + more.size();
    if (body_size > 0 && !head_request_ && framing_ != Framing::kNone) {
      body[0] = buf_;
      body[1] = more;
      if (framing_ == Framing::kChunked) {
        int n = std::snprintf(size, sizeof(size), "%zx\r\n", body_size);
        chunk_start = std::string_view(size, static_cast<size_t>(n));
        chunk_end = "\r\n";
      }
    }
    if (int e = SendAllParts(fd_, {head, chunk_start, body[0], body[1], chunk_end})) {
      err_ = platform::Error("write: " + ErrnoText(e));
    }
    buf_.clear();
  }

  std::string Head(bool final) {
    if (!BodyAllowed(status_)) {
      framing_ = Framing::kNone;
    } else if (declared_) {
      framing_ = Framing::kLength;
    } else if (final) {
      framing_ = Framing::kLength;
      // An empty answer to HEAD says nothing about the GET body's length.
      if (!(head_request_ && written_ == 0)) headers_.Set("Content-Length", std::to_string(written_));
    } else if (!http10_) {
      framing_ = Framing::kChunked;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kClose;
      keep_alive_ = false;
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    headers_.Del("Connection");
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (http10_) {
      headers_.Set("Connection", "keep-alive");
    }

    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
    if (reason == "<unknown-status>") reason.clear();
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers_.entries()) {
      head += name;
      head += ": ";
      head += CleanValue(value);
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  void Send(std::string_view data) {
    if (int e = SendAll(fd_, data)) err_ = platform::Error("write: " + ErrnoText(e));
  }

  int fd_;
  bool head_request_;
  bool http10_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 200;
  bool started_ = false;
  bool typed_ = false;
  bool head_sent_ = false;
  Framing framing_ = Framing::kNone;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  platform::Error err_;
};

const char* StatusText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Bad Request";
  }
}

void SendPlainError(int fd, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  SendAll(fd, out);
}

// Splits the request target into host, path and query. Returns false when
// the path holds a malformed escape.
bool FillTarget(Request* r) {
  std::string_view t = r->target;
  std::string_view path = t;
  if (t.size() > 0 && t[0] != '/' && t != "*") {
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {  // absolute form
      std::string_view rest = t.substr(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      r->host = std::string(rest.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else {  // authority form (CONNECT)
      r->host = std::string(t);
      path = std::string_view();
    }
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos) {
    r->raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (t.find("://") != std::string_view::npos && path.empty()) path = "/";
  return PercentDecode(path, false, &r->path);
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions o) : options(o) {}
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void ServeConn(int fd, std::string peer, const std::shared_ptr<const Handler>& handler);
  void ServeRequests(int fd, const std::string& peer, const Handler& handler);
  // Counts `fd` as open and serves it on a thread of its own; false once
  // shutting down (fd is then closed).
  bool StartConn(int fd, std::string peer);
  void EndConn(int fd);

  const ServerOptions options;
  std::atomic<int> port{0};
  std::string address;  // as given to Listen; set before Serve starts
  int wake_read = -1;
  int wake_write = -1;

  std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends
  int listen_fd = -1;          // guarded by mu while Serve runs
  bool serving = false;
  bool shutting_down = false;
  size_t active = 0;
  std::set<int> conns;  // every open connection
  std::set<int> idle;   // connections waiting for their next request
  std::shared_ptr<const Handler> handler;  // set when Serve starts
};

bool Server::State::StartConn(int fd, std::string peer) {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down || handler == nullptr) {
      ::close(fd);
      return false;
    }
    ++active;
    conns.insert(fd);
    h = handler;
  }
  try {
    std::thread([self = shared_from_this(), fd, peer = std::move(peer), h] { self->ServeConn(fd, peer, h); })
        .detach();
  } catch (...) {
    EndConn(fd);
  }
  return true;
}

void Server::State::EndConn(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  ::close(fd);
  conns.erase(fd);
  idle.erase(fd);
  --active;
  cv.notify_all();
}

void Server::State::ServeConn(int fd, std::string peer, const std::shared_ptr<const Handler>& handler) {
  try {
    ServeRequests(fd, peer, *handler);
  } catch (...) {
    // Nothing a request does may end the process: the connection ends here.
  }
  EndConn(fd);
}

void Server::State::ServeRequests(int fd, const std::string& peer, const Handler& handler) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) break;
      idle.insert(fd);
    }
    Request req;
    RequestReader reader(&req, options);
    RequestReader::State state = RequestReader::State::kNeedMore;
    bool closed = false;  // the peer closed or the socket failed
    for (;;) {
      state = reader.Parse(buffer);
      if (state == RequestReader::State::kHeadDone) {
        if (reader.parser().version() / 10 != 1) break;
        if (EqualFold(req.Header("Expect"), "100-continue") && reader.parser().version() == 11) {
          if (SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n") != 0) {
            closed = true;
            break;
          }
        }
        continue;
      }
      if (state != RequestReader::State::kNeedMore) break;
      if (reader.GotSome()) {
        std::lock_guard<std::mutex> lock(mu);
        idle.erase(fd);
      }
      // Read what has arrived, up to a modest piece: the buffer grows with
      // the request, not ahead of it.
      auto space = buffer.prepare(std::min<size_t>(kReadSize, std::max<size_t>(buffer.max_size() - buffer.size(), 1)));
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n > 0) {
        buffer.commit(static_cast<size_t>(n));
      } else if (n == 0) {
        state = reader.Eof();
        break;
      } else if (errno != EINTR) {
        closed = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      idle.erase(fd);
    }
    if (closed) break;
    if (state == RequestReader::State::kFailed) {
      if (int status = reader.FailureStatus(); status != 0) SendPlainError(fd, status, StatusText(status));
      break;
    }
    if (reader.parser().version() / 10 != 1) {
      SendPlainError(fd, 505, "HTTP Version Not Supported");
      break;
    }
    if (state != RequestReader::State::kComplete) break;

    const int version = reader.parser().version();
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.host = req.Header("Host");
    if (!FillTarget(&req)) {
      SendPlainError(fd, 400, "Bad Request");
      break;
    }
    std::string cl = req.Header("Content-Length");
    if (!cl.empty()) {
      uint64_t n = 0;
      if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc()) req.content_length = n;
    }
    req.remote_addr = peer;

    ConnWriter w(fd, req.method == "HEAD", version == 10, reader.parser().keep_alive());
    try {
      handler(w, req);
    } catch (...) {
      // A handler that throws ends its own answer, cut short, and nothing else.
      break;
    }
    if (!w.Finish().ok() || !w.KeepAlive()) break;
  }
}

Server::Server(ServerOptions options) : state_(std::make_shared<State>(options)) {}

Server::~Server() { Shutdown(); }

int Server::Port() const { return state_->port.load(); }

platform::Error Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return platform::Error(prefix + "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return platform::Error(prefix + "address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return platform::Error(prefix + "address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return platform::Error(prefix + "address " + address + ": too many colons in address");
    }
  }
  if (port.empty()) port = "0";

  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->listen_fd >= 0) return platform::Error("http: server is already listening");
    if (state_->shutting_down) return platform::Error("http: Server closed");
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int fd = -1;
  if (host.empty()) {
    // Every local address: dual-stack IPv6 where the kernel has it.
    for (int family : {AF_INET6, AF_INET}) {
      hints.ai_family = family;
      int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
      if (rc != 0) return platform::Error(prefix + "unknown port " + port + ": " + ::gai_strerror(rc));
      fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) break;
      ::freeaddrinfo(res);
      res = nullptr;
      if (errno != EAFNOSUPPORT) break;
    }
    if (fd >= 0 && res->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
  } else {
    hints.ai_family = AF_UNSPEC;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return platform::Error(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
    fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    int e = errno;
    if (res != nullptr) ::freeaddrinfo(res);
    return platform::Error(prefix + "socket: " + ErrnoText(e));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return platform::Error(prefix + "bind: " + ErrnoText(e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return platform::Error(prefix + "listen: " + ErrnoText(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return platform::Error(prefix + "pipe: " + ErrnoText(e));
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->listen_fd = fd;
  state_->wake_read = pipe_fds[0];
  state_->wake_write = pipe_fds[1];
  state_->port = bound;
  state_->address = address;
  return platform::Error();
}

platform::Error Server::Serve(Handler handler) {
  std::shared_ptr<State> st = state_;
  int listen_fd;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->shutting_down) return platform::Error();
    if (st->listen_fd < 0) return platform::Error("http: Serve called before Listen");
    if (st->serving) return platform::Error("http: Serve called twice");
    st->serving = true;
    listen_fd = st->listen_fd;
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->handler = std::make_shared<const Handler>(std::move(handler));
  }
  platform::Error result;
  int backoff_ms = 5;
  for (;;) {
    {
      // At the connection cap, leave new connections in the backlog.
      std::unique_lock<std::mutex> lock(st->mu);
      st->cv.wait(lock, [&] { return st->shutting_down || st->active < st->options.max_connections; });
      if (st->shutting_down) break;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {st->wake_read, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = platform::Error("poll: " + ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;  // Shutdown
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors for now: wait for connections to end, then retry.
        std::unique_lock<std::mutex> lock(st->mu);
        st->cv.wait_for(lock, std::chrono::milliseconds(backoff_ms), [&] { return st->shutting_down; });
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = platform::Error("accept tcp " + st->address + ": " + ErrnoText(e));
      break;
    }
    backoff_ms = 5;
    if (!st->StartConn(fd, PeerText(ss))) break;
  }
  std::lock_guard<std::mutex> lock(st->mu);
  ::close(st->listen_fd);
  st->listen_fd = -1;
  st->serving = false;
  return result;
}

platform::Error Server::AddConnection(int fd, std::string peer) {
  if (!state_->StartConn(fd, std::move(peer))) return platform::Error("http: Server closed");
  return platform::Error();
}

void Server::Shutdown() {
  std::shared_ptr<State> st = state_;
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->shutting_down) {
    st->shutting_down = true;
    if (st->wake_write >= 0) {
      char c = 1;
      (void)!::write(st->wake_write, &c, 1);
    }
    if (!st->serving && st->listen_fd >= 0) {
      ::close(st->listen_fd);
      st->listen_fd = -1;
    }
    st->cv.notify_all();
  }
  // Idle connections would wait forever for a request that never comes.
  for (int fd : st->idle) ::shutdown(fd, SHUT_RDWR);
  if (!st->cv.wait_for(lock, kShutdownWait, [&] { return st->active == 0; })) {
    for (int fd : st->conns) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace platform::http
