#include "platform/http/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/base/sanitizers.h"
#include "platform/http/conn.h"
#include "platform/http/server_state.h"
#include "platform/log/log.h"

namespace platform::http {

namespace {

// About what a connection costs before it holds any bytes (the Conn, its
// reader and parser, the reactor's state); only for telling when many have
// gone, see MaybeTrim.
constexpr size_t kConnCost = 2 * 1024;
// Memory the front door once held and has let go of is handed back to the
// kernel when it was at least this much, after a quiet pause.
constexpr size_t kTrimAbove = 16 << 20;
constexpr auto kTrimPause = std::chrono::seconds(5);

}  // namespace

void Server::State::Accept() {
  for (const auto& l : listeners) AcceptOn(l.get());
}

void Server::State::AcceptOn(Listener* l) {
  if (stopping || l->accepting || !held.empty() || !l->acceptor.is_open()) return;
  l->accepting = true;
  l->acceptor.async_accept([self = shared_from_this(), l](boost::system::error_code ec, Tcp::socket socket) {
    self->OnAccepted(l, ec, std::move(socket));
  });
}

void Server::State::OnAccepted(Listener* l, boost::system::error_code ec, Tcp::socket socket) {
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
  Tcp::endpoint ep = socket.remote_endpoint(pec);
  if (!pec) {
    peer = ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
               ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
               : (ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string() : ep.address().to_string()) +
                     ":" + std::to_string(ep.port());
  }
  boost::system::error_code oec;
  socket.set_option(Tcp::no_delay(true), oec);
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

void Server::State::StartConn(Tcp::socket socket, std::string peer) {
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
#ifndef TARNIX_SANITIZED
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

void Server::State::DrainLoop() {
  io.restart();
  for (;;) {
    try {
      if (io.poll() == 0) break;
    } catch (...) {
      // As in the loop: a handler's throw does not end the draining.
    }
  }
}

void Server::State::MaybeFinish() {
  if (!stopping || finished || !conns.empty() || busy > 0) return;
  finished = true;
  shutdown_timer.cancel();
  for (const auto& l : listeners) l->retry.cancel();
  trim_timer.cancel();
  io.stop();
}

Server::Server(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Server::~Server() { Shutdown(); }

int Server::Port() const { return state_->port.load(); }

bool Server::State::StartServing(Handler h, std::vector<std::pair<platform::UniqueFd, std::string>>* fds,
                                 platform::Error* err) {
  platform::MutexLock lock(&mu);
  if (shutting_down) return false;
  if (listen_fds.empty()) {
    *err = platform::Error("http: Serve called before Listen");
    return false;
  }
  if (serving || handler != nullptr) {
    *err = platform::Error("http: Serve called twice");
    return false;
  }
  serving = true;
  handler = std::make_shared<const Handler>(std::move(h));
  fds->swap(listen_fds);
  return true;
}

void Server::State::MakeListeners(std::vector<std::pair<platform::UniqueFd, std::string>> fds) {
  for (auto& [fd, address] : fds) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    auto l = std::make_unique<Listener>(io, address);
    boost::system::error_code ec;
    // The protocol only tells asio how to treat the descriptor.
    l->acceptor.assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd.get(), ec);
    if (ec) {
      fd.reset();
      if (accept_error.ok()) accept_error = platform::Error("accept tcp " + address + ": " + ec.message());
      continue;
    }
    (void)fd.release();  // the acceptor's now
    listeners.push_back(std::move(l));
  }
}

void Server::State::RunLoop() {
  std::shared_ptr<State> st = shared_from_this();
  auto work = asio::make_work_guard(io);
  asio::post(io, [st] { st->Accept(); });
  {
    // A shutdown asked for before the loop ran is carried out by it.
    platform::MutexLock lock(&mu);
    if (shutting_down) asio::post(io, [st] { st->OnShutdown(); });
  }
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      // Every handler of the loop catches what its work throws; this is the
      // last guard, and serving goes on.
    }
  }
  work.reset();
  // What the loop still holds (handlers of closed connections, timers) is
  // let go now: each holds the state, which would otherwise never end.
  shutdown_timer.cancel();
  for (const auto& l : listeners) l->retry.cancel();
  trim_timer.cancel();
  CutAll();
  DrainLoop();
}

void Server::State::EndServing() {
  for (const auto& l : listeners) {
    boost::system::error_code ignored;
    l->acceptor.close(ignored);
  }
  pool.Stop();
  // A handler that was still running until the pool stopped may have posted
  // its end (a write, a connection's next step) into the loop since; left
  // there, it would hold its connection and with it the state forever.
  CutAll();
  DrainLoop();
  platform::MutexLock lock(&mu);
  serving = false;
  cv.SignalAll();
}

platform::Error Server::Serve(Handler handler) {
  std::shared_ptr<State> st = state_;
  std::vector<std::pair<platform::UniqueFd, std::string>> fds;
  platform::Error err;
  if (!st->StartServing(std::move(handler), &fds, &err)) return err;
  st->MakeListeners(std::move(fds));
  if (st->accept_error.ok()) st->RunLoop();
  st->EndServing();
  return st->accept_error;
}

platform::Error Server::AddConnection(int fd, std::string peer) {
  std::shared_ptr<State> st = state_;
  platform::UniqueFd owned(fd);
  {
    platform::MutexLock lock(&st->mu);
    if (st->shutting_down || !st->serving) return platform::Error("http: Server closed");
  }
  asio::post(st->io, [st, fd = std::move(owned), peer = std::move(peer)]() mutable {
    if (st->stopping) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    Tcp::socket socket(st->io);
    boost::system::error_code ec;
    // The protocol only tells asio how to treat the descriptor; a Unix
    // stream socket serves as well as a TCP one.
    socket.assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd.get(), ec);
    if (ec) return;
    (void)fd.release();  // the socket's now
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

}  // namespace platform::http
