// Server: a plain-HTTP/1.x server on one listener, one thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/response.h"

namespace platform::http {

struct ServerOptions {
  // Connections served at once; beyond it, new connections wait in the
  // listener's backlog until one ends.
  size_t max_connections = 256;
  // A request whose header exceeds this is answered 431 and the connection
  // closed; a body beyond max_body_bytes is answered 413.
  // The head is the request line and every header field, with their line
  // ends and the blank line; a field name or value is bounded only by it.
  size_t max_header_bytes = 1 << 20;
  // A request with more header fields than this is answered 431.
  size_t max_header_fields = 100;
  uint64_t max_body_bytes = 10 << 20;
};

// Whatever a request does, it ends that request's connection and nothing
// else: a head too large or with too many fields gets 431, a body too large
// 413, a malformed request 400, an unsupported version 505; a handler that
// throws has its answer cut short; then the connection is closed. No exception
// leaves a thread of the server. The same holds for every thread entry point
// of the program: an exception that escapes a thread's function ends the
// process, so each one catches what its work may throw.
//
// Each request is read whole (header and body) and handed to the handler on
// its connection's thread. Connections are kept alive between requests
// (HTTP/1.1, or HTTP/1.0 with "Connection: keep-alive"). There are no read or
// write time limits.
//
// Body framing: a body that fits into 64 KiB when the handler returns is sent
// with Content-Length; a larger one (or one flushed early) is sent in chunks
// (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). A
// Content-Length set by the handler is kept and the body sent as is. Answers
// to HEAD carry no body; their head is sent when the handler returns, with the
// length of what it wrote (unless it flushed early).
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

  // The bound port, valid after a successful Listen; 0 before.
  int Port() const;

  // Serves until Shutdown() (then returns success) or until accepting fails
  // for good (the error is returned). Call once, after Listen.
  platform::Error Serve(Handler handler);

  // Serves `fd`, an already connected stream socket, as if it had just been
  // accepted from the listener; `peer` becomes the requests' remote_addr.
  // The server owns `fd` from now on, also when this fails (the server is
  // shutting down, or Serve has not begun).
  platform::Error AddConnection(int fd, std::string peer);

  // Stops accepting, closes idle connections, and waits a bounded time
  // (a few seconds) for requests in progress. Safe from any thread; repeated
  // calls are harmless.
  void Shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
