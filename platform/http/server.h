// Server: an HTTP/1.x server on one or more listeners. Connections are
// served by asynchronous I/O on one thread, so an idle or stalled connection
// costs a socket and a small buffer, never a thread; handlers run on a
// bounded pool of worker threads because they block (on the node, on a slow
// reader).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/response.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

class Conn;

// What a TLS connection is charged to the head budget (below) from its first
// byte on, besides its request's own bytes: the stream's two record buffers,
// the BIO pair between it and OpenSSL, and the SSL object (measured 76 KiB
// after a handshake, 89 KiB inside one). The default budget over this is how
// many idle or stalled TLS connections stay open, whatever max_connections
// says.
inline constexpr size_t kTlsConnectionCost = 96 * 1024;

struct ServerOptions {
  // Open connections at once. At the cap, the connection that has waited
  // longest without completing a request head, or else the oldest idle
  // keep-alive connection, is closed to make room, so stalled connections
  // evict each other and a real request still gets in. When every open
  // connection is in a request, new ones wait in the listener's backlog.
  size_t max_connections = 10000;
  // The head is the request line and every header field, with their line
  // ends and the blank line; a field name or value is bounded only by it.
  // Beyond it the answer is 431. The buffer of a head grows with what has
  // arrived, so a stalled connection costs little.
  size_t max_header_bytes = 64 << 10;
  // What all connections together may hold of requests they have not
  // finished sending (head and body bytes buffered so far) and of TLS state
  // (kTlsConnectionCost a connection). Past it the
  // connection that has waited longest without completing a request head,
  // or else the oldest idle keep-alive one, is closed, until the rest fit:
  // however many connections stall, the front door's memory stays bounded.
  size_t head_budget = 64 << 20;
  // A request with more header fields than this is answered 431.
  size_t max_header_fields = 100;
  // A body beyond this is answered 413.
  uint64_t max_body_bytes = 10 << 20;

  // Each time limit is off when zero.
  // From the start of a request (its first byte, or the accept) to the end of
  // its head, and again to the end of its body; past it the connection is
  // closed without an answer.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // A write that makes no progress for this long closes the connection, and
  // the handler's Write fails from then on.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(2)};
  // How long Shutdown lets requests in progress finish before it cuts their
  // connections.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};

  // Handler threads are started as requests need them, up to this many;
  // requests beyond wait for a free one.
  size_t max_handler_threads = 64;

  // When set, called once for each accepted connection: a non-null context
  // makes that connection speak TLS with it (the handshake must end within
  // read_header_timeout; a failed handshake closes the connection with a
  // debug log line); null means plain HTTP. A TLS connection whose first
  // byte is a letter carries a plain HTTP request: it is answered 400 with
  // "Client sent an HTTP request to an HTTPS server.\n" and closed. The
  // connection's TLS state is made when its first bytes arrive, so one that
  // says nothing costs what a plain one does; OpenSSL's record buffers are
  // released while empty (SSL_MODE_RELEASE_BUFFERS, set on each connection).
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tls_context;
};

// Whatever a request does, it ends that request's connection and nothing
// else: a head too large or with too many fields gets 431, a body too large
// 413, a malformed request 400, an unsupported version 505; a body framed by
// a transfer coding other than chunked alone gets 501, one framed by both
// Transfer-Encoding and Content-Length (or by Transfer-Encoding in HTTP/1.0)
// 400, an HTTP/1.1 request without exactly one Host 400; a handler that
// throws gets a 500 if its answer had not begun, or has its answer cut short,
// as one that calls ResponseWriter::Abort does; then the connection is
// closed. No exception leaves a thread of the server.
// The same holds for every thread entry point of the program: an exception
// that escapes a thread's function ends the process, so each one catches what
// its work may throw.
//
// Each request is read whole (head and body) and handed to the handler on a
// worker thread. Connections are kept alive between requests (HTTP/1.1, or
// HTTP/1.0 with "Connection: keep-alive").
//
// Body framing: a body that fits into 64 KiB when the handler returns is sent
// with Content-Length; a larger one (or one flushed early) is sent in chunks
// (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). A
// Content-Length set by the handler is kept and the body sent as is. Answers
// to HEAD carry no body; their head is sent when the handler returns, with the
// length of what it wrote (unless it flushed early). A handler's Write returns
// once its bytes are with the kernel: at most 64 KiB of an answer is queued in
// the server, so a slow reader slows its handler instead of filling memory.
//
// Cancellation: each request handed to the handler carries a fresh
// Request::cancel. The server fires it while the handler runs when the
// request's client is gone: its connection was closed or reset (seen within
// a wake-up, or within half a second when more than 16 KiB of pipelined
// bytes wait unread), a write failed or made no progress for write_timeout,
// or a shutdown reached shutdown_timeout and cut the connection. A peer that
// shuts down only its sending side after its request counts as gone too, as
// common servers and proxies take it: its answer is still written while the
// socket takes it, but the work may stop early, and a request that arrives
// together with such an end starts fired. Bytes that arrive while the handler
// runs are kept as the next requests and are no sign of departure. Once the
// handler has returned, its canceller is never fired by the server.
//
// Listeners: Listen and ListenFd may each be called any number of times
// before Serve, which serves every listener so given alike (one connection
// cap, one head budget, one worker pool).
//
// Thread safety: Listen and ListenFd are called before Serve, Serve once;
// Shutdown, BeginShutdown, AddConnection, Port and Ports may be called from
// any thread.
class Server {
 public:
  explicit Server(ServerOptions options = ServerOptions());
  ~Server();  // calls Shutdown()

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" or "[v6-host]:port". An empty host means
  // every local address (IPv6 dual-stack, or IPv4 where IPv6 is missing);
  // port 0 picks a free port. Errors read like
  // "listen tcp :9104: bind: address already in use".
  platform::Error Listen(const std::string& address);

  // Serves `fd`, a socket already listening (one handed over by socket
  // activation, see InheritedListenFds). Fails, leaving `fd` to the caller,
  // when it is not a listening stream socket ("listen fd 3: not a listening
  // socket", "listen fd 7: socket operation on non-socket"); otherwise the
  // server owns it: it is made close-on-exec, or closed at once when the
  // server has been shut down (the error is then "http: Server closed").
  platform::Error ListenFd(int fd);

  // The first listener's port, valid after a successful Listen or ListenFd;
  // 0 before, and for a socket that is not TCP.
  int Port() const;
  // Every listener's port, in the order they were added.
  std::vector<int> Ports() const;

  // Serves until a shutdown has completed (then returns success) or until
  // accepting fails for good on any listener (the error is returned). Every
  // thread it started has ended when it returns. Call once, after Listen or
  // ListenFd.
  platform::Error Serve(Handler handler);

  // Serves `fd`, an already connected stream socket, as if it had just been
  // accepted from the listener; `peer` becomes the requests' remote_addr.
  // The server owns `fd` from now on, also when this fails (the server is
  // shutting down, or Serve has not begun).
  platform::Error AddConnection(int fd, std::string peer);

  // Starts an orderly shutdown and returns at once: accepting stops, idle
  // connections are closed, requests in progress may finish for up to
  // shutdown_timeout, then their connections are cut. Serve returns once the
  // last handler has returned. Repeated calls are harmless.
  void BeginShutdown();

  // BeginShutdown, then waits until Serve's connections are all closed (or
  // returns at once when Serve is not running).
  void Shutdown();

  // True when the last shutdown had to cut requests still in progress.
  bool CutRequests() const;

 private:
  friend class Conn;
  struct State;
  std::shared_ptr<State> state_;
};

// The listening sockets that socket activation handed this process:
// LISTEN_FDS descriptors from 3 on, when LISTEN_PID is this process's id.
// Empty when the variables are absent or name another process (a parent's,
// inherited). LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are unset whatever
// the outcome, so that no child takes the sockets for its own. Fails when a
// variable is not a number ("LISTEN_FDS=x: not a number"). The descriptors
// are not checked here; ListenFd does that.
platform::Result<std::vector<int>> InheritedListenFds();

}  // namespace platform::http
