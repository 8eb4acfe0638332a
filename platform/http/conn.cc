#include "platform/http/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/base/strings.h"
#include "platform/http/conn_writer.h"
#include "platform/http/server_state.h"
#include "platform/log/log.h"

namespace platform::http {

namespace {

// While a handler runs, what its peer sends after the request (pipelined
// requests) is read and kept up to about this much, so that a close behind
// it shows at once; past it the connection's TCP state is looked at instead.
constexpr size_t kPipelineLimit = 16 * 1024;
constexpr auto kDeparturePoll = std::chrono::milliseconds(500);


const char* StatusText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Bad Request";
  }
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

std::string PlainError(int status, std::string_view why) {
  std::string text = StatusText(status);
  std::string body = std::to_string(status) + " " + text;
  if (!why.empty()) body.append(": ").append(why);
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

Conn::Conn(std::shared_ptr<Server::State> st, Tcp::socket socket, std::string peer)
    : st_(std::move(st)), peer_(std::move(peer)), socket_(std::move(socket)), read_timer_(st_->io),
      write_timer_(st_->io) {}

void Conn::Start(std::shared_ptr<asio::ssl::context> tls) {
  if (tls == nullptr) return BeginRequest(/*idle=*/false);
  // No TLS state until the client speaks: an idle TLS connection costs
  // what a plain one does. The handshake is bounded by the head's limit.
  tls_context_ = std::move(tls);
  EnterList(List::kWaiting);
  ArmReadTimer(st_->options.read_header_timeout);
  AwaitFirstBytes();
}

void Conn::AwaitFirstBytes() { AwaitReadable(&Conn::OnFirstBytes); }

void Conn::AwaitReadable(void (Conn::*then)()) {
  read_pending_ = true;
  socket_.async_wait(Tcp::socket::wait_read, [self = shared_from_this(), then](boost::system::error_code ec) {
    self->read_pending_ = false;
    if (self->closed_) return;
    if (ec) return self->Close();
    ((*self).*then)();
  });
}

void Conn::Close() {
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
  socket_.shutdown(Tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  EnterList(List::kNone);
  st_->ConnClosed(this);
}

platform::Error Conn::Send(std::span<const std::string_view> parts) EXCLUDES(send_mu_) {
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

void Conn::AfterHandler(bool keep_alive) {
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

void Conn::BeginRequest(bool idle) {
  request_.emplace();
  reader_.emplace(&*request_, st_->options);
  continue_sent_ = false;
  if (idle) {
    // Not under a TLS read the handler's watch left pending: it writes into
    // the buffer's space.
    if (!read_pending_) buffer_.shrink_to_fit();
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

void Conn::EnterList(List which) {
  if (list_ == which) return;
  if (list_ == List::kWaiting) st_->waiting.erase(pos_);
  if (list_ == List::kIdle) st_->idle.erase(pos_);
  list_ = which;
  if (which == List::kWaiting) pos_ = st_->waiting.insert(st_->waiting.end(), this);
  if (which == List::kIdle) pos_ = st_->idle.insert(st_->idle.end(), this);
  if (which != List::kNone && !st_->held.empty()) asio::post(st_->io, [st = st_] { st->StartHeld(); });
}

void Conn::ArmReadTimer(std::chrono::milliseconds limit) {
  uint64_t gen = ++read_gen_;
  read_timer_.cancel();
  if (limit.count() <= 0) return;
  read_timer_.expires_after(limit);
  read_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->read_gen_ || self->closed_) return;
    self->Close();  // stalled or idle too long: no answer is owed
  });
}

void Conn::WaitReadable() {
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
  AwaitReadable(&Conn::ReadAvailable);
}

void Conn::ReadAvailable() {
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

void Conn::OnArrived() {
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

void Conn::OnEof() {
  peer_eof_ = true;
  if (in_handler_) return Departed();
  if (lingering_) return Close();
  if (!reader_->GotSome() && buffer_.size() == 0) return Close();
  RequestReader::State s = reader_->Eof();
  if (s == RequestReader::State::kComplete) return Dispatch();
  Refuse(reader_->FailureStatus(), reader_->FailureReason());
}

void Conn::OnData() {
  for (;;) {
    RequestReader::State s = reader_->Parse(buffer_);
    switch (s) {
      case RequestReader::State::kNeedMore:
        Recharge();
        return WaitReadable();
      case RequestReader::State::kFailed:
        return Refuse(reader_->FailureStatus(), reader_->FailureReason());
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

void Conn::Refuse(int status, std::string_view why) {
  if (status == 0) return Close();
  AnswerAndClose(PlainError(status, why));
}

void Conn::AnswerAndClose(std::string answer) {
  ++read_gen_;
  read_timer_.cancel();
  io_out_ = std::move(answer);
  StartWrite({asio::buffer(io_out_)}, [self = shared_from_this()](platform::Error e) {
    if (!e.ok()) return self->Close();
    // What the peer still sends is read and dropped for a moment: closing
    // with unread bytes would reset the connection, and the peer could
    // lose the answer before reading it.
    boost::system::error_code ec;
    self->socket_.shutdown(Tcp::socket::shutdown_send, ec);
    self->lingering_ = true;
    self->ArmReadTimer(std::chrono::seconds(2));
    self->WaitReadable();
  });
}

void Conn::Dispatch() {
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
  st_->pool.Submit([self = shared_from_this(), req, handler, version, keep_alive] {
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

void Conn::OnFirstBytes() {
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
  tls_ = std::make_unique<asio::ssl::stream<Tcp::socket&>>(socket_, *tls_context_);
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

void Conn::Recharge() {
  if (closed_) return;
  size_t now = tls_ ? kTlsConnectionCost : 0;
  if (!in_handler_) {
    now += buffer_.capacity();
    if (request_) now += request_->body.capacity();
  }
  const size_t was = charged_;
  charged_ = now;
  st_->Charge(was, now);
}

void Conn::WatchDeparture() {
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

void Conn::Departed() {
  if (cancel_ != nullptr) cancel_->Cancel();
}

void Conn::StartWrite(std::vector<asio::const_buffer> bufs, std::function<void(platform::Error)> done) {
  write_bufs_ = std::move(bufs);
  write_done_ = std::move(done);
  WriteSome();
}

void Conn::WriteSome() {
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

void Conn::Written(boost::system::error_code ec, size_t n) {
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

void Conn::EndWrite(platform::Error e) {
  write_bufs_.clear();
  auto done = std::move(write_done_);
  write_done_ = nullptr;
  if (done) done(std::move(e));
}

size_t ConnSlotSize() { return sizeof(Conn) + 64; }

}  // namespace platform::http
