#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/allocator.h"
#include "platform/base/strings.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/slab.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class Conn;
// Conn::Send, for the writer defined before Conn.
platform::Error ConnSend(Conn* c, std::span<const std::string_view> parts);

namespace {

// Bodies up to this size are sent with a Content-Length; past it the head
// goes out and the body follows in pieces of about this size.
constexpr size_t kBufferLimit = 64 * 1024;

// The most read from a socket at once; a connection's buffer grows by what
// arrives, not by this.
constexpr size_t kReadSize = 16 * 1024;

// While a handler runs, what its peer sends after the request (pipelined
// requests) is read and kept up to about this much, so that a close behind
// it shows at once; past it the connection's TCP state is looked at instead.
constexpr size_t kPipelineLimit = 16 * 1024;
constexpr auto kDeparturePoll = std::chrono::milliseconds(500);

// What a TLS stream holds besides the request's own bytes: the stream's two
// record buffers, the BIO pair between it and OpenSSL, and the SSL object
// (measured about 75 KiB after a handshake). Charged to the head budget.
constexpr size_t kTlsStreamCost = 96 * 1024;
// About what a connection costs before it holds any bytes (the Conn, its
// reader and parser, the reactor's state); only for telling when many have
// gone, see MaybeTrim.
constexpr size_t kConnCost = 2 * 1024;
// Memory the front door once held and has let go of is handed back to the
// kernel when it was at least this much, after a quiet pause.
constexpr size_t kTrimAbove = 16 << 20;
constexpr auto kTrimPause = std::chrono::seconds(5);

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = platform::AsciiLower(s[0]);
  return s;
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
    // What has arrived, not what was declared, is what a stalled body holds.
    if (length) req_->body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 << 10)));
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
  ConnWriter(Conn* conn, bool head_request, bool http10, bool keep_alive)
      : conn_(conn), head_request_(head_request), http10_(http10), keep_alive_(keep_alive) {}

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

  platform::Error Write(std::string_view data) override { return WriteParts({&data, 1}); }

  platform::Error WriteParts(std::span<const std::string_view> parts) override {
    Start();
    if (!err_.ok()) return err_;
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    if (!BodyAllowed(status_)) {
      return platform::Error("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + size > *declared_) {
      // Part by part, as Write would: the parts that fit are taken.
      if (parts.size() > 1) return ResponseWriter::WriteParts(parts);
      return platform::Error("http: wrote more than the declared Content-Length");
    }
    if (!typed_ && size > 0) {
      typed_ = true;
      const auto first = std::find_if(parts.begin(), parts.end(), [](std::string_view p) { return !p.empty(); });
      if (!headers_.Has("Content-Type")) headers_.Set("Content-Type", DetectContentType(*first));
    }
    written_ += size;
    if (head_request_) return platform::Error();  // counted, never sent
    if (buf_.size() + size <= kBufferLimit) {
      for (std::string_view part : parts) buf_.append(part);
      return err_;
    }
    // Large bodies go straight to the socket behind what is buffered:
    // copying a body of megabytes into the buffer first cost more than
    // building it.
    SendBuffered(false, parts);
    return err_;
  }

  platform::Error Flush() override {
    Start();
    if (!err_.ok()) return err_;
    SendBuffered(false);
    return err_;
  }

  // Completes the answer after the handler returned.
  platform::Error Finish() {
    Start();
    if (!err_.ok()) return err_;
    SendBuffered(true);
    if (err_.ok() && framing_ == Framing::kChunked && !head_request_) Send("0\r\n\r\n");
    if (framing_ == Framing::kLength && declared_ && written_ < *declared_ && !head_request_) {
      keep_alive_ = false;  // the peer still waits for the missing bytes
    }
    return err_;
  }

  bool KeepAlive() const { return keep_alive_ && err_.ok(); }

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
      if (platform::EqualFold(v, "close")) keep_alive_ = false;
    }
  }

  // Sends the head (once) and whatever body is buffered. `final` says the
  // handler is done, so a head not yet sent can carry the body's length.
  // `more` is body that follows the buffered bytes, sent without a copy.
  void SendBuffered(bool final, std::span<const std::string_view> more = {}) {
    if (!err_.ok()) return;
    std::string head;
    if (!head_sent_) {
      head = Head(final);
      head_sent_ = true;
    }
    std::vector<std::string_view> parts = {head};
    char size[32];
    size_t body_size = buf_.size();
    for (std::string_view part : more) body_size += part.size();
    if (body_size > 0 && !head_request_ && framing_ != Framing::kNone) {
      parts.reserve(more.size() + 4);
      if (framing_ == Framing::kChunked) {
        int n = std::snprintf(size, sizeof(size), "%zx\r\n", body_size);
        parts.emplace_back(size, static_cast<size_t>(n));
      }
      parts.push_back(buf_);
      parts.insert(parts.end(), more.begin(), more.end());
      if (framing_ == Framing::kChunked) parts.push_back("\r\n");
    }
    err_ = ConnSend(conn_, parts);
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

  void Send(std::string_view data) { err_ = ConnSend(conn_, {&data, 1}); }

  Conn* conn_;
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
  return platform::PercentDecode(path, &r->path);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The whole answer to a plain HTTP request on a TLS connection.
constexpr std::string_view kHttpToHttps =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 48\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

std::string PlainError(int status) {
  std::string text = StatusText(status);
  std::string body = std::to_string(status) + " " + text;
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

class Conn;
// Room for a Conn and its shared_ptr control block.
size_t ConnSlotSize();

// One listening socket while serving.
struct Listener {
  Listener(asio::io_context& io, std::string address) : address(std::move(address)), acceptor(io), retry(io) {}
  const std::string address;  // for errors
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  int backoff_ms = 5;
  bool accepting = false;  // an accept is pending
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions o) : options(std::move(o)) {}
  ~State() {
    platform::MutexLock lock(&mu);
    for (const auto& [fd, address] : listen_fds) ::close(fd);
  }

  // On the I/O thread.
  void Accept();
  void AcceptOn(Listener* l);
  void OnAccepted(Listener* l, boost::system::error_code ec, tcp::socket socket);
  void StartConn(tcp::socket socket, std::string peer);
  void OnShutdown();
  void CutAll();
  void ConnClosed(Conn* c);
  void MaybeFinish();
  bool EvictOne();
  void StartHeld();
  // Moves a connection's share of the head budget from `was` to `now`
  // bytes; over the budget, closes the connections stalled longest.
  void Charge(size_t was, size_t now);
  void MaybeTrim();

  // From any thread.
  // Keeps `fd`, a listening socket, for Serve; closes it when too late.
  platform::Error Adopt(int fd, std::string address) EXCLUDES(mu);
  void Submit(std::function<void()> job) EXCLUDES(mu);
  void WorkerLoop() EXCLUDES(mu);

  const ServerOptions options;
  std::atomic<int> port{0};  // the first listener's

  asio::io_context io;
  // Touched only on the I/O thread, which runs every handler of `io`.
  std::vector<std::unique_ptr<Listener>> listeners;  // from listen_fds when Serve starts
  asio::steady_timer shutdown_timer{io};
  bool stopping = false;        // shutdown begun, as the I/O thread knows it
  bool finished = false;        // the I/O loop is ending
  std::list<std::shared_ptr<Conn>> conns;  // every open connection
  std::list<Conn*> waiting;  // reading a request head, longest waiting first
  std::list<Conn*> idle;     // kept alive between requests, oldest first
  // Connections accepted at the cap while every open one was in a request
  // (at most one a listener): they start when one closes or may be evicted,
  // and no accept is pending meanwhile, so later ones wait in the
  // listeners' backlogs.
  std::deque<std::pair<tcp::socket, std::string>> held;
  size_t busy = 0;           // connections whose request is with a handler
  // Bytes held by unfinished requests and TLS streams, against
  // options.head_budget; and the most the front door held since the last
  // trim, with the connections' own cost.
  size_t charged = 0;
  size_t held_peak = 0;
  std::shared_ptr<Slab> conn_slab = std::make_shared<Slab>(ConnSlotSize());
  asio::steady_timer trim_timer{io};
  bool trim_armed = false;
  bool evicting = false;
  platform::Error accept_error;
  std::string scratch = std::string(kReadSize, '\0');  // one read at a time

  platform::Mutex mu;
  platform::CondVar cv;  // jobs queued, workers told to end, Serve ended
  bool shutting_down GUARDED_BY(mu) = false;
  // Listening sockets and their addresses, until Serve takes them.
  std::vector<std::pair<int, std::string>> listen_fds GUARDED_BY(mu);
  std::vector<int> ports GUARDED_BY(mu);
  bool serving GUARDED_BY(mu) = false;
  bool cut GUARDED_BY(mu) = false;
  std::shared_ptr<const Handler> handler GUARDED_BY(mu);
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);
  std::vector<std::thread> workers GUARDED_BY(mu);
  size_t idle_workers GUARDED_BY(mu) = 0;
  bool workers_end GUARDED_BY(mu) = false;
};

// One connection. Everything but Send runs on the I/O thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class List { kNone, kWaiting, kIdle };

  Conn(std::shared_ptr<Server::State> st, tcp::socket socket, std::string peer)
      : st_(std::move(st)), socket_(std::move(socket)), peer_(std::move(peer)), read_timer_(st_->io),
        write_timer_(st_->io) {}

  void Start(std::shared_ptr<asio::ssl::context> tls) {
    if (tls == nullptr) return BeginRequest(/*idle=*/false);
    // No TLS state until the client speaks: an idle TLS connection costs
    // what a plain one does. The handshake is bounded by the head's limit.
    tls_context_ = std::move(tls);
    EnterList(List::kWaiting);
    ArmReadTimer(st_->options.read_header_timeout);
    AwaitFirstBytes();
  }

  void AwaitFirstBytes() {
    read_pending_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->read_pending_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->OnFirstBytes();
    });
  }

  // Closes the socket; a write in progress fails, the handler's later writes
  // fail at once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    st_->Charge(charged_, 0);
    charged_ = 0;
    ++read_gen_;
    ++write_gen_;
    read_timer_.cancel();
    write_timer_.cancel();
    {
      platform::MutexLock lock(&send_mu_);
      send_closed_ = true;
    }
    // Whatever closes the connection under a running handler (the peer's
    // reset, a failed or stuck write, a shutdown out of time) ends the
    // request's reason to go on.
    if (cancel_ != nullptr) cancel_->Cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    EnterList(List::kNone);
    st_->ConnClosed(this);
  }

  bool InHandler() const { return in_handler_; }
  List list() const { return list_; }

  // Called on a worker thread: sends `parts` in order and returns once the
  // kernel has them all, or the connection failed.
  platform::Error Send(std::span<const std::string_view> parts) EXCLUDES(send_mu_) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(parts.size());
    for (std::string_view p : parts) {
      if (!p.empty()) bufs.emplace_back(p.data(), p.size());
    }
    if (bufs.empty()) return platform::Error();
    platform::MutexLock lock(&send_mu_);
    if (send_closed_) return platform::Error("write: connection closed");
    send_done_ = false;
    asio::post(st_->io, [self = shared_from_this(), bufs = std::move(bufs)]() mutable {
      self->StartWrite(std::move(bufs), [self](platform::Error e) {
        platform::MutexLock lock(&self->send_mu_);
        self->send_err_ = std::move(e);
        self->send_done_ = true;
        self->send_cv_.SignalAll();
      });
    });
    while (!send_done_) send_cv_.Wait(&send_mu_);
    return send_err_;
  }

  // The handler has returned; the connection takes its next request.
  void AfterHandler(bool keep_alive) {
    in_handler_ = false;
    cancel_.reset();  // never fired once its handler has returned
    --st_->busy;
    if (closed_) {
      st_->MaybeFinish();
      return;
    }
    if (!keep_alive || st_->stopping) {
      Close();
      return;
    }
    BeginRequest(/*idle=*/buffer_.size() == 0);
  }

 private:
  // Waits for (idle) or reads the next request.
  void BeginRequest(bool idle) {
    request_.emplace();
    reader_.emplace(&*request_, st_->options);
    continue_sent_ = false;
    if (idle) {
      buffer_.shrink_to_fit();
      Recharge();
      EnterList(List::kIdle);
      ArmReadTimer(st_->options.idle_timeout);
      WaitReadable();
      return;
    }
    if (list_ != List::kWaiting) {
      EnterList(List::kWaiting);
      ArmReadTimer(st_->options.read_header_timeout);
    }
    OnData();
  }

  void EnterList(List which) {
    if (list_ == which) return;
    if (list_ == List::kWaiting) st_->waiting.erase(pos_);
    if (list_ == List::kIdle) st_->idle.erase(pos_);
    list_ = which;
    if (which == List::kWaiting) pos_ = st_->waiting.insert(st_->waiting.end(), this);
    if (which == List::kIdle) pos_ = st_->idle.insert(st_->idle.end(), this);
    if (which != List::kNone && !st_->held.empty()) asio::post(st_->io, [st = st_] { st->StartHeld(); });
  }

  void ArmReadTimer(std::chrono::milliseconds limit) {
    uint64_t gen = ++read_gen_;
    read_timer_.cancel();
    if (limit.count() <= 0) return;
    read_timer_.expires_after(limit);
    read_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->read_gen_ || self->closed_) return;
      self->Close();  // stalled or idle too long: no answer is owed
    });
  }

  // Plain connections wait for readability without a buffer, so a stalled
  // one holds none; TLS keeps its own state and reads into the buffer.
  // One read or wait is outstanding at a time; its outcome goes to the
  // request reader, or, while a handler runs, to WatchDeparture.
  void WaitReadable() {
    if (read_pending_ || closed_) return;
    if (peer_eof_) return OnEof();  // nothing more will come
    read_pending_ = true;
    if (tls_) {
      auto space = buffer_.prepare(kReadSize);
      tls_->async_read_some(space, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->read_pending_ = false;
        if (self->closed_) return;
        self->buffer_.commit(n);
        if (n > 0) return self->OnArrived();
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return self->OnEof();
        self->Close();
      });
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->read_pending_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->ReadAvailable();
    });
  }

  void ReadAvailable() {
    boost::system::error_code ec;
    std::string& scratch = st_->scratch;
    size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec == asio::error::eof) return OnEof();
    if (ec) return Close();
    auto space = buffer_.prepare(n);
    std::memcpy(space.data(), scratch.data(), n);
    buffer_.commit(n);
    OnArrived();
  }

  void OnArrived() {
    if (in_handler_) return WatchDeparture();  // kept for after the handler
    if (lingering_) {
      const size_t n = buffer_.size();
      buffer_.consume(n);
      if (n >= linger_left_) return Close();
      linger_left_ -= n;
      return WaitReadable();
    }
    if (list_ == List::kIdle) {
      EnterList(List::kWaiting);
      ArmReadTimer(st_->options.read_header_timeout);
    }
    OnData();
  }

  void OnEof() {
    peer_eof_ = true;
    if (in_handler_) return Departed();
    if (lingering_) return Close();
    if (!reader_->GotSome() && buffer_.size() == 0) return Close();
    RequestReader::State s = reader_->Eof();
    if (s == RequestReader::State::kComplete) return Dispatch();
    Refuse(reader_->FailureStatus());
  }

  void OnData() {
    for (;;) {
      RequestReader::State s = reader_->Parse(buffer_);
      switch (s) {
        case RequestReader::State::kNeedMore:
          Recharge();
          return WaitReadable();
        case RequestReader::State::kFailed:
          return Refuse(reader_->FailureStatus());
        case RequestReader::State::kComplete:
          return Dispatch();
        case RequestReader::State::kHeadDone:
          if (reader_->parser().version() / 10 != 1) return Refuse(505);
          // The body is bounded by the same limit as the head.
          ArmReadTimer(st_->options.read_header_timeout);
          if (!continue_sent_ && reader_->parser().version() == 11 &&
              platform::EqualFold(request_->Header("Expect"), "100-continue")) {
            continue_sent_ = true;
            io_out_ = "HTTP/1.1 100 Continue\r\n\r\n";
            StartWrite({asio::buffer(io_out_)}, [self = shared_from_this()](platform::Error e) {
              if (!e.ok()) return self->Close();
              self->OnData();
            });
            return;
          }
          continue;
      }
    }
  }

  // Answers `status` (nothing when 0) and closes.
  void Refuse(int status) {
    if (status == 0) return Close();
    AnswerAndClose(PlainError(status));
  }

  void AnswerAndClose(std::string answer) {
    ++read_gen_;
    read_timer_.cancel();
    io_out_ = std::move(answer);
    StartWrite({asio::buffer(io_out_)}, [self = shared_from_this()](platform::Error e) {
      if (!e.ok()) return self->Close();
      // What the peer still sends is read and dropped for a moment: closing
      // with unread bytes would reset the connection, and the peer could
      // lose the answer before reading it.
      boost::system::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_send, ec);
      self->lingering_ = true;
      self->ArmReadTimer(std::chrono::seconds(2));
      self->WaitReadable();
    });
  }

  void Dispatch() {
    ++read_gen_;
    read_timer_.cancel();
    EnterList(List::kNone);
    if (reader_->parser().version() / 10 != 1) return Refuse(505);
    auto req = std::make_shared<Request>(std::move(*request_));
    const int version = reader_->parser().version();
    const bool keep_alive = reader_->parser().keep_alive();
    reader_.reset();
    request_.reset();
    req->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->host = req->Header("Host");
    if (!FillTarget(req.get())) return Refuse(400);
    std::string cl = req->Header("Content-Length");
    if (!cl.empty()) {
      uint64_t n = 0;
      if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc()) req->content_length = n;
    }
    req->remote_addr = peer_;
    std::shared_ptr<const Handler> handler;
    {
      platform::MutexLock lock(&st_->mu);
      handler = st_->handler;
    }
    cancel_ = std::make_shared<platform::Canceller>();
    req->cancel = cancel_;
    if (peer_eof_) cancel_->Cancel();  // asked and gone in one breath
    in_handler_ = true;
    ++st_->busy;
    Recharge();
    WatchDeparture();
    st_->Submit([self = shared_from_this(), req, handler, version, keep_alive] {
      ConnWriter w(self.get(), req->method == "HEAD", version == 10, keep_alive);
      bool keep = false;
      try {
        (*handler)(w, *req);
        keep = w.Finish().ok() && w.KeepAlive();
      } catch (...) {
        // A handler that throws ends its own answer and nothing else.
        try {
          if (!w.Started()) {
            w.SetHeader("Connection", "close");
            WriteError(w, "Internal Server Error", 500);
            (void)w.Finish();  // the connection closes whatever became of it
          }
        } catch (...) {
        }
      }
      asio::post(self->st_->io, [self, keep] { self->AfterHandler(keep); });
    });
  }

  // The first bytes of a TLS connection have arrived: now it needs its
  // stream.
  void OnFirstBytes() {
    unsigned char first;
    ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK);
    if (n == 0) return Close();  // gone without a word
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return AwaitFirstBytes();
      return Close();
    }
    // A TLS record starts with its type (a handshake is 0x16), an HTTP
    // request with its method's letters: tell the lost client where it is.
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
      return AnswerAndClose(std::string(kHttpToHttps));
    }
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tls_context_);
    // OpenSSL lets go of its record buffers whenever they are empty: an idle
    // TLS connection then holds only the stream's own.
    SSL_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    Recharge();
    if (closed_) return;  // the budget was spent: stalled ones went first
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->closed_) return;
      if (ec) {
        LOG_DEBUG("TLS handshake with " + self->peer_ + " failed: " + ec.message());
        self->Close();
        return;
      }
      self->BeginRequest(/*idle=*/false);
    });
  }

  // Brings this connection's share of the head budget up to date: while
  // it reads a request, the bytes it has buffered and the body so far; its
  // TLS stream always.
  void Recharge() {
    if (closed_) return;
    size_t now = tls_ ? kTlsStreamCost : 0;
    if (!in_handler_) {
      now += buffer_.capacity();
      if (request_) now += request_->body.capacity();
    }
    const size_t was = charged_;
    charged_ = now;
    st_->Charge(was, now);
  }

  // While the handler runs: reads on, so that the peer's close or reset
  // shows at once, keeping what arrives (pipelined requests) for after the
  // handler. Past kPipelineLimit of them, reading stops (the peer waits) and
  // the kernel's view of the connection is looked at on a timer instead.
  void WatchDeparture() {
    if (closed_ || !in_handler_ || peer_eof_) return;
    if (buffer_.size() < kPipelineLimit) return WaitReadable();
    uint64_t gen = ++read_gen_;
    read_timer_.expires_after(kDeparturePoll);
    read_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->read_gen_ || self->closed_ || !self->in_handler_) return;
      tcp_info info{};
      socklen_t len = sizeof(info);
      if (::getsockopt(self->socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_state != TCP_ESTABLISHED) {
        // A FIN queued behind the unread bytes (CLOSE_WAIT), or a reset.
        self->peer_eof_ = true;
        return self->Departed();
      }
      self->WatchDeparture();
    });
  }

  // The peer has closed its sending side (or the connection) while its
  // request is with the handler.
  void Departed() {
    if (cancel_ != nullptr) cancel_->Cancel();
  }

  // Writes `bufs` (whose memory outlives the write) in order; `done` runs on
  // the I/O thread with the outcome.
  void StartWrite(std::vector<asio::const_buffer> bufs, std::function<void(platform::Error)> done) {
    write_bufs_ = std::move(bufs);
    write_done_ = std::move(done);
    WriteSome();
  }

  void WriteSome() {
    while (!write_bufs_.empty() && write_bufs_.front().size() == 0) write_bufs_.erase(write_bufs_.begin());
    if (write_bufs_.empty()) return EndWrite(platform::Error());
    if (closed_) return EndWrite(platform::Error("write: connection closed"));
    uint64_t gen = ++write_gen_;
    if (st_->options.write_timeout.count() > 0) {
      write_timer_.expires_after(st_->options.write_timeout);
      write_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (ec || gen != self->write_gen_ || self->closed_) return;
        self->write_timed_out_ = true;
        self->Close();
      });
    }
    auto on_written = [self = shared_from_this()](boost::system::error_code ec, size_t n) { self->Written(ec, n); };
    if (tls_) {
      tls_->async_write_some(write_bufs_, on_written);
    } else {
      socket_.async_write_some(write_bufs_, on_written);
    }
  }

  void Written(boost::system::error_code ec, size_t n) {
    ++write_gen_;
    write_timer_.cancel();
    if (write_timed_out_) {
      return EndWrite(platform::Error("write: no progress for " + FormatDuration(st_->options.write_timeout)));
    }
    if (ec) {
      Close();  // first: the handler woken below finds its request cancelled
      return EndWrite(platform::Error("write: " + ec.message()));
    }
    while (n > 0 && !write_bufs_.empty()) {
      size_t k = std::min(n, write_bufs_.front().size());
      write_bufs_.front() += k;
      n -= k;
      if (write_bufs_.front().size() == 0) write_bufs_.erase(write_bufs_.begin());
    }
    WriteSome();
  }

  void EndWrite(platform::Error e) {
    write_bufs_.clear();
    auto done = std::move(write_done_);
    write_done_ = nullptr;
    if (done) done(std::move(e));
  }

  std::shared_ptr<Server::State> st_;
  tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;  // from the first byte on
  const std::string peer_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  uint64_t read_gen_ = 0;   // a timer fires only for the wait it was armed for
  uint64_t write_gen_ = 0;
  bool write_timed_out_ = false;
  bool closed_ = false;
  bool in_handler_ = false;
  size_t charged_ = 0;  // this connection's part of st_->charged
  bool read_pending_ = false;  // a read or a wait for readability
  bool peer_eof_ = false;      // the peer will send nothing more
  // The canceller of the request with the handler; null between requests.
  std::shared_ptr<platform::Canceller> cancel_;
  bool continue_sent_ = false;
  bool lingering_ = false;          // refused: reading only to drop it
  size_t linger_left_ = 1 << 20;    // the most dropped before closing anyway
  List list_ = List::kNone;
  std::list<Conn*>::iterator pos_;
  beast::flat_buffer buffer_;
  std::optional<Request> request_;
  std::optional<RequestReader> reader_;
  std::string io_out_;  // an answer the I/O thread writes itself
  std::vector<asio::const_buffer> write_bufs_;
  std::function<void(platform::Error)> write_done_;

  platform::Mutex send_mu_;
  platform::CondVar send_cv_;
  bool send_closed_ GUARDED_BY(send_mu_) = false;
  bool send_done_ GUARDED_BY(send_mu_) = false;
  platform::Error send_err_ GUARDED_BY(send_mu_);

 public:
  std::list<std::shared_ptr<Conn>>::iterator all_pos;
};

platform::Error ConnSend(Conn* c, std::span<const std::string_view> parts) { return c->Send(parts); }

size_t ConnSlotSize() { return sizeof(Conn) + 64; }

void Server::State::Accept() {
  for (const auto& l : listeners) AcceptOn(l.get());
}

void Server::State::AcceptOn(Listener* l) {
  if (stopping || l->accepting || !held.empty() || !l->acceptor.is_open()) return;
  l->accepting = true;
  l->acceptor.async_accept([self = shared_from_this(), l](boost::system::error_code ec, tcp::socket socket) {
    self->OnAccepted(l, ec, std::move(socket));
  });
}

void Server::State::OnAccepted(Listener* l, boost::system::error_code ec, tcp::socket socket) {
  l->accepting = false;
  if (stopping) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    const int e = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
         e == EINTR || e == EAGAIN)) {
      // Out of descriptors for now: retry after a growing pause.
      l->retry.expires_after(std::chrono::milliseconds(l->backoff_ms));
      l->backoff_ms = std::min(l->backoff_ms * 2, 1000);
      l->retry.async_wait([self = shared_from_this(), l](boost::system::error_code ec) {
        if (!ec) self->AcceptOn(l);
      });
      return;
    }
    accept_error = platform::Error("accept tcp " + l->address + ": " + ec.message());
    stopping = true;
    CutAll();
    MaybeFinish();
    return;
  }
  l->backoff_ms = 5;
  std::string peer;
  boost::system::error_code pec;
  tcp::endpoint ep = socket.remote_endpoint(pec);
  if (!pec) {
    peer = ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
               ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
               : (ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string() : ep.address().to_string()) +
                     ":" + std::to_string(ep.port());
  }
  boost::system::error_code oec;
  socket.set_option(tcp::no_delay(true), oec);
  if (conns.size() >= options.max_connections && waiting.empty() && idle.empty()) {
    held.emplace_back(std::move(socket), std::move(peer));
    return;
  }
  StartConn(std::move(socket), std::move(peer));
  AcceptOn(l);
}

void Server::State::StartHeld() {
  while (!held.empty() && !stopping) {
    if (conns.size() >= options.max_connections && !EvictOne()) return;
    if (held.empty()) break;  // the eviction's close has started them already
    auto [socket, peer] = std::move(held.front());
    held.pop_front();
    StartConn(std::move(socket), std::move(peer));
  }
  Accept();
}

void Server::State::StartConn(tcp::socket socket, std::string peer) {
  if (stopping) return;
  if (conns.size() >= options.max_connections) (void)EvictOne();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls_context) {
    try {
      tls = options.tls_context();
    } catch (...) {
      tls = nullptr;
    }
    if (tls == nullptr) {
      // fall through: plain HTTP for this connection
    }
  }
  auto c = std::allocate_shared<Conn>(SlabAllocator<Conn>(conn_slab), shared_from_this(), std::move(socket),
                                      std::move(peer));
  c->all_pos = conns.insert(conns.end(), c);
  c->Start(std::move(tls));
}

bool Server::State::EvictOne() {
  Conn* victim = !waiting.empty() ? waiting.front() : !idle.empty() ? idle.front() : nullptr;
  if (victim == nullptr) return false;
  victim->Close();
  return true;
}

void Server::State::Charge(size_t was, size_t now) {
  charged = charged - was + now;
  held_peak = std::max(held_peak, charged + conns.size() * kConnCost);
  if (evicting) return;  // a victim's close: the loop below goes on
  evicting = true;
  while (charged > options.head_budget) {
    Conn* victim = !waiting.empty() ? waiting.front() : !idle.empty() ? idle.front() : nullptr;
    if (victim == nullptr) break;
    LOG_DEBUG("head budget of " + std::to_string(options.head_budget) + " bytes spent: closing the connection stalled longest");
    victim->Close();
  }
  evicting = false;
  if (now < was) MaybeTrim();
}

// A flood of connections leaves its memory with the allocator, which keeps
// it (the process sets a high trim threshold for its own bursts); once the
// front door holds a small part of what it held, the rest goes back.
void Server::State::MaybeTrim() {
  if (trim_armed || held_peak < kTrimAbove) return;
  trim_armed = true;
  trim_timer.expires_after(kTrimPause);
  trim_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->trim_armed = false;
    if (ec) return;
    const size_t held = self->charged + self->conns.size() * kConnCost;
    if (held > self->held_peak / 4) return;
    self->held_peak = held;
#ifndef TARNIX_MALLOC_REPLACED
    malloc_trim(0);
#endif
  });
}

void Server::State::ConnClosed(Conn* c) {
  std::shared_ptr<Conn> keep = *c->all_pos;  // the last reference may be this one
  conns.erase(c->all_pos);
  MaybeTrim();
  StartHeld();
  Accept();
  MaybeFinish();
}

void Server::State::OnShutdown() {
  if (finished) return;
  stopping = true;
  for (const auto& l : listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    l->retry.cancel();
  }
  held.clear();
  // Connections outside a request would wait for one that never comes.
  std::vector<std::shared_ptr<Conn>> quiet;
  for (const auto& c : conns) {
    if (!c->InHandler()) quiet.push_back(c);
  }
  for (const auto& c : quiet) c->Close();
  if (!finished && options.shutdown_timeout.count() > 0) {
    shutdown_timer.expires_after(options.shutdown_timeout);
    shutdown_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (!self->conns.empty()) {
        platform::MutexLock lock(&self->mu);
        self->cut = true;
      }
      self->CutAll();
    });
  }
  MaybeFinish();
}

void Server::State::CutAll() {
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) c->Close();
}

void Server::State::MaybeFinish() {
  if (!stopping || finished || !conns.empty() || busy > 0) return;
  finished = true;
  shutdown_timer.cancel();
  for (const auto& l : listeners) l->retry.cancel();
  trim_timer.cancel();
  io.stop();
}

void Server::State::Submit(std::function<void()> job) {
  platform::MutexLock lock(&mu);
  jobs.push_back(std::move(job));
  if (jobs.size() > idle_workers && workers.size() < std::max<size_t>(options.max_handler_threads, 1)) {
    try {
      workers.emplace_back([self = shared_from_this()] { self->WorkerLoop(); });
    } catch (...) {
      // No thread to be had now: the job waits for a running worker.
    }
  }
  cv.SignalAll();
}

void Server::State::WorkerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      platform::MutexLock lock(&mu);
      ++idle_workers;
      while (jobs.empty() && !workers_end) cv.Wait(&mu);
      --idle_workers;
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();  // catches what the handler throws
  }
}

Server::Server(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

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
    platform::MutexLock lock(&state_->mu);
    if (state_->shutting_down || state_->serving) return platform::Error("http: Server closed");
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

  return state_->Adopt(fd, address);
}

platform::Error Server::State::Adopt(int fd, std::string address) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6  ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
              : ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                        : 0;
  platform::MutexLock lock(&mu);
  if (shutting_down || serving) {
    ::close(fd);
    return platform::Error("http: Server closed");
  }
  if (listen_fds.empty()) port = bound;
  ports.push_back(bound);
  listen_fds.emplace_back(fd, std::move(address));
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
    address += ":" + std::to_string(p);
  }
  return state_->Adopt(fd, std::move(address));
}

std::vector<int> Server::Ports() const {
  platform::MutexLock lock(&state_->mu);
  return state_->ports;
}

platform::Error Server::Serve(Handler handler) {
  std::shared_ptr<State> st = state_;
  std::vector<std::pair<int, std::string>> fds;
  {
    platform::MutexLock lock(&st->mu);
    if (st->shutting_down) return platform::Error();
    if (st->listen_fds.empty()) return platform::Error("http: Serve called before Listen");
    if (st->serving || st->handler != nullptr) return platform::Error("http: Serve called twice");
    st->serving = true;
    st->handler = std::make_shared<const Handler>(std::move(handler));
    fds.swap(st->listen_fds);
  }
  for (auto& [fd, address] : fds) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto l = std::make_unique<Listener>(st->io, address);
    boost::system::error_code ec;
    // The protocol only tells asio how to treat the descriptor.
    l->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      if (st->accept_error.ok()) st->accept_error = platform::Error("accept tcp " + address + ": " + ec.message());
      continue;
    }
    st->listeners.push_back(std::move(l));
  }
  if (st->accept_error.ok()) {
    auto work = asio::make_work_guard(st->io);
    asio::post(st->io, [st] { st->Accept(); });
    {
      // A shutdown asked for before the loop ran is carried out by it.
      platform::MutexLock lock(&st->mu);
      if (st->shutting_down) asio::post(st->io, [st] { st->OnShutdown(); });
    }
    for (;;) {
      try {
        st->io.run();
        break;
      } catch (...) {
        // Every handler of the loop catches what its work throws; this is the
        // last guard, and serving goes on.
      }
    }
    work.reset();
    // What the loop still holds (handlers of closed connections, timers) is
    // let go now: each holds the state, which would otherwise never end.
    st->shutdown_timer.cancel();
    for (const auto& l : st->listeners) l->retry.cancel();
    st->trim_timer.cancel();
    st->CutAll();
    st->io.restart();
    try {
      while (st->io.poll() > 0) {
      }
    } catch (...) {
    }
  }
  for (const auto& l : st->listeners) {
    boost::system::error_code ignored;
    l->acceptor.close(ignored);
  }
  std::vector<std::thread> workers;
  {
    platform::MutexLock lock(&st->mu);
    st->workers_end = true;
    workers.swap(st->workers);
    st->cv.SignalAll();
  }
  for (std::thread& t : workers) t.join();
  {
    platform::MutexLock lock(&st->mu);
    st->serving = false;
    st->cv.SignalAll();
  }
  return st->accept_error;
}

platform::Error Server::AddConnection(int fd, std::string peer) {
  std::shared_ptr<State> st = state_;
  {
    platform::MutexLock lock(&st->mu);
    if (st->shutting_down || !st->serving) {
      ::close(fd);
      return platform::Error("http: Server closed");
    }
  }
  asio::post(st->io, [st, fd, peer = std::move(peer)]() mutable {
    if (st->stopping) {
      ::close(fd);
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp::socket socket(st->io);
    boost::system::error_code ec;
    // The protocol only tells asio how to treat the descriptor; a Unix
    // stream socket serves as well as a TCP one.
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    st->StartConn(std::move(socket), std::move(peer));
  });
  return platform::Error();
}

void Server::BeginShutdown() {
  std::shared_ptr<State> st = state_;
  platform::MutexLock lock(&st->mu);
  if (st->shutting_down) return;
  st->shutting_down = true;
  if (st->serving) {
    asio::post(st->io, [st] { st->OnShutdown(); });
  } else {
    for (const auto& [fd, address] : st->listen_fds) ::close(fd);
    st->listen_fds.clear();
  }
}

void Server::Shutdown() {
  BeginShutdown();
  std::shared_ptr<State> st = state_;
  platform::MutexLock lock(&st->mu);
  while (st->serving) st->cv.Wait(&st->mu);
}

bool Server::CutRequests() const {
  platform::MutexLock lock(&state_->mu);
  return state_->cut;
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
