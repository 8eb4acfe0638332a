// Server::State: what a Server and its connections share. Internal to
// platform/http; see server.h for the contract.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "platform/base/worker_pool.h"
#include "platform/http/server.h"
#include "platform/http/slab.h"

namespace platform::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

class Conn;

// The most read from a socket at once; a connection's buffer grows by what
// arrives, not by this.
constexpr size_t kReadSize = 16 * 1024;

// Room for a Conn and its shared_ptr control block.
size_t ConnSlotSize();

// One listening socket while serving. On the I/O thread only.
struct Listener {
  Listener(asio::io_context& io, std::string address) : address(std::move(address)), acceptor(io), retry(io) {}
  const std::string address;  // for errors
  Tcp::acceptor acceptor;
  asio::steady_timer retry;
  int backoff_ms = 5;
  bool accepting = false;  // an accept is pending
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  // Handler threads start as requests need them and stay.
  explicit State(ServerOptions o)
      : options(std::move(o)),
        pool(platform::WorkerPoolOptions{"http-worker", options.max_handler_threads, 0, std::chrono::milliseconds(0)}) {}

  // On the I/O thread.
  void Accept();
  void AcceptOn(Listener* l);
  void OnAccepted(Listener* l, boost::system::error_code ec, Tcp::socket socket);
  void StartConn(Tcp::socket socket, std::string peer);
  void OnShutdown();
  void CutAll();
  void ConnClosed(Conn* c);
  void MaybeFinish();
  // Runs what the loop holds until nothing is left to run, so that the
  // handlers let go of their connections, which hold the state.
  void DrainLoop();
  bool EvictOne();
  void StartHeld();
  // Moves a connection's share of the head budget from `was` to `now`
  // bytes; over the budget, closes the connections stalled longest.
  void Charge(size_t was, size_t now);
  void MaybeTrim();

  // On Serve's thread, in this order: takes the listening sockets and the
  // handler (false when Serve is to return `*err` at once, which is ok when
  // shutdown came first), makes the acceptors, runs the I/O loop until it
  // ends, and lets go of what the loop and the handlers still hold.
  bool StartServing(Handler h, std::vector<std::pair<platform::UniqueFd, std::string>>* fds, platform::Error* err)
      EXCLUDES(mu);
  void MakeListeners(std::vector<std::pair<platform::UniqueFd, std::string>> fds);
  void RunLoop() EXCLUDES(mu);
  void EndServing() EXCLUDES(mu);

  // From any thread.
  // Keeps `fd`, a listening socket, for Serve; closes it when too late.
  platform::Error Adopt(platform::UniqueFd fd, std::string address) EXCLUDES(mu);

  // Constant after construction.
  const ServerOptions options;

  // Thread-safe on their own.
  std::atomic<int> port{0};  // the first listener's
  asio::io_context io;
  platform::WorkerPool pool;
  std::shared_ptr<Slab> conn_slab = std::make_shared<Slab>(ConnSlotSize());

  // Touched only on the I/O thread, which runs every handler of `io`.
  std::vector<std::unique_ptr<Listener>> listeners;  // from listen_fds when Serve starts
  asio::steady_timer shutdown_timer{io};
  bool stopping = false;  // shutdown begun, as the I/O thread knows it
  bool finished = false;  // the I/O loop is ending
  std::list<std::shared_ptr<Conn>> conns;  // every open connection
  std::list<Conn*> waiting;  // reading a request head, longest waiting first
  std::list<Conn*> idle;     // kept alive between requests, oldest first
  // Connections accepted at the cap while every open one was in a request
  // (at most one a listener): they start when one closes or may be evicted,
  // and no accept is pending meanwhile, so later ones wait in the
  // listeners' backlogs.
  std::deque<std::pair<Tcp::socket, std::string>> held;
  size_t busy = 0;  // connections whose request is with a handler
  // Bytes held by unfinished requests and TLS streams, against
  // options.head_budget; and the most the front door held since the last
  // trim, with the connections' own cost.
  size_t charged = 0;
  size_t held_peak = 0;
  asio::steady_timer trim_timer{io};
  bool trim_armed = false;
  bool evicting = false;
  platform::Error accept_error;
  std::string scratch = std::string(kReadSize, '\0');  // one read at a time

  // Guarded by mu: what Listen, Serve, Shutdown and the I/O thread tell each
  // other.
  platform::Mutex mu;
  platform::CondVar cv;  // Serve ended
  bool shutting_down GUARDED_BY(mu) = false;
  // Listening sockets and their addresses, until Serve takes them.
  std::vector<std::pair<platform::UniqueFd, std::string>> listen_fds GUARDED_BY(mu);
  std::vector<int> ports GUARDED_BY(mu);
  bool serving GUARDED_BY(mu) = false;
  bool cut GUARDED_BY(mu) = false;
  std::shared_ptr<const Handler> handler GUARDED_BY(mu);
};

}  // namespace platform::http
