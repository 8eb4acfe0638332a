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

// The blocking byte stream that the request parser reads from.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

 private:
  int fd_;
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

struct Server::State {
  explicit State(ServerOptions o) : options(o) {}
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void ServeConn(int fd, std::string peer, const std::shared_ptr<const Handler>& handler);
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
};

void Server::State::EndConn(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  ::close(fd);
  conns.erase(fd);
  idle.erase(fd);
  --active;
  cv.notify_all();
}

void Server::State::ServeConn(int fd, std::string peer, const std::shared_ptr<const Handler>& handler) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  FdStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) break;
      idle.insert(fd);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options.max_body_bytes);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    {
      std::lock_guard<std::mutex> lock(mu);
      idle.erase(fd);
    }
    if (!ec && parser.get().version() / 10 != 1) {
      SendPlainError(fd, 505, "HTTP Version Not Supported");
      break;
    }
    if (!ec && !parser.is_done()) {
      beast::string_view ev = parser.get()[bhttp::field::expect];
      std::string_view expect(ev.data(), ev.size());
      if (EqualFold(expect, "100-continue") && parser.get().version() == 11) {
        if (SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n") != 0) break;
      }
      bhttp::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        SendPlainError(fd, 431, "Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        SendPlainError(fd, 413, "Request Entity Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec.category() != boost::system::system_category() && ec != boost::asio::error::eof) {
        SendPlainError(fd, 400, "Bad Request");
      }
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.host = req.Header("Host");
    if (!FillTarget(&req)) {
      SendPlainError(fd, 400, "Bad Request");
      break;
    }
    beast::string_view clv = msg[bhttp::field::content_length];
    std::string_view cl(clv.data(), clv.size());
    if (!cl.empty()) {
      uint64_t n = 0;
      if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc()) req.content_length = n;
    }
    req.body = std::move(msg.body());
    req.remote_addr = peer;

    ConnWriter w(fd, req.method == "HEAD", msg.version() == 10, msg.keep_alive());
    try {
      (*handler)(w, req);
    } catch (...) {
      // No exception may leave the server; the answer is cut short.
      break;
    }
    if (w.Finish() || !w.KeepAlive()) break;
  }
  EndConn(fd);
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
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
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
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->shutting_down) {
        ::close(fd);
        break;
      }
      ++st->active;
      st->conns.insert(fd);
    }
    std::string peer = PeerText(ss);
    try {
      std::thread([st, fd, peer, shared_handler] { st->ServeConn(fd, peer, shared_handler); }).detach();
    } catch (...) {
      st->EndConn(fd);
    }
  }
  std::lock_guard<std::mutex> lock(st->mu);
  ::close(st->listen_fd);
  st->listen_fd = -1;
  st->serving = false;
  return result;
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
