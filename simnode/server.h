// Server: a simulated database node. It listens on TCP, speaks the MySQL
// client/server protocol (handshake v10, mysql_native_password, optional TLS,
// text-protocol result sets) and answers each statement from a Scenario.
// Every connection runs on a thread of its own.
//
// Tests use the introspection calls to see what a client sent and whether it
// closed its connections. All public calls are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "simnode/node_key.h"
#include "simnode/scenario.h"

namespace simnode {

struct TlsOptions {
  // TLS is offered (CLIENT_SSL) only when both files are set.
  std::string cert_file;
  std::string key_file;
  // Client certificates are verified against these roots when given.
  std::string ca_file;
  // Refuse a TLS handshake without a valid client certificate (needs ca_file).
  bool require_client_cert = false;
  // Refuse logins that did not switch to TLS.
  bool require_tls = false;
};

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  std::string server_version = "8.0.32-simnode";
  // Offer CLIENT_DEPRECATE_EOF; a client that takes it gets result sets
  // ended by an OK packet instead of EOF packets.
  bool offer_deprecate_eof = true;
  // Keep every statement for Statements(). A long-running program that
  // nobody inspects turns this off so that its memory stays flat.
  bool record_statements = true;
  // Print each statement that no rule matches to stderr (scenario writing aid).
  bool log_unmatched = false;
  TlsOptions tls;
};

// One statement as received (COM_QUERY text, unfolded).
struct Statement {
  uint32_t connection_id = 0;
  std::string text;
};

class Server {
 public:
  explicit Server(Scenario scenario, ServerOptions options = {});
  // Stops the server if it runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files, binds and starts accepting. Call once. The process
  // ignores SIGPIPE afterwards if it had the default action, so that a client
  // vanishing mid-answer cannot kill it.
  platform::Error Start();
  // The bound port (valid after a successful Start).
  uint16_t port() const { return port_; }
  // Closes the listener and every connection, and joins all threads.
  void Stop();
  // A node restart as a client sees it: Stop, then Start again on the same
  // port with the same scenario. Counts and the statement log carry on.
  platform::Error Restart();

  // Replaces the scenario; statements that arrive afterwards are answered
  // from the new one and sequences start again from their first response.
  // Logins already made stay; new logins check the new account.
  void SetScenario(Scenario scenario);

  // Every statement received so far, in arrival order.
  std::vector<Statement> Statements() const;
  // Forgets the recorded statements and restarts the connection counts
  // (ConnectionsOpened from 0, MaxConnectionsOpenAtOnce from the open count).
  void ClearLog();

  // TCP connections accepted, whether they logged in or not.
  uint64_t ConnectionsOpened() const;
  // Connections whose socket the server has not yet closed. A client's close
  // reaches the server a little later; use WaitForConnectionsOpenNow.
  int ConnectionsOpenNow() const;
  int MaxConnectionsOpenAtOnce() const;
  // Logins in which a packet of the client held the account's password as
  // plain bytes.
  uint64_t PasswordsSeenInClear() const;
  // Passwords the node recovered by decrypting what a client encrypted to
  // its own RSA key (the SHA-256 login plugins).
  uint64_t PasswordsDecrypted() const;
  // The node's RSA public key (PEM), as an operator would copy it from the
  // node to give the client.
  std::string PublicKeyPem();
  // Waits until exactly `n` connections are open; false on timeout.
  bool WaitForConnectionsOpenNow(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  struct ActiveScenario;

  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished();
  // How a pause inside a statement ended.
  enum class PauseEnd { kElapsed, kKilled, kGone };
  // Waits ms (forever when negative) unless a KILL QUERY for the connection
  // arrives, the client closes, or the server stops.
  PauseEnd Pause(Connection* connection, int ms);
  // Answers a KILL statement for another connection.
  void Kill(const std::string& folded, uint32_t killer, std::string* answer);

  // Touched only by the thread that owns the Server (Start, Stop, Restart)
  // and, while it runs, read by the accept and connection threads, which
  // Stop joins before any of them changes again.
  ServerOptions options_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  void* tls_context_ = nullptr;  // SSL_CTX*, kept out of this header
  std::thread accept_thread_;
  bool started_ = false;

  // Atomic: counted by connection threads without the lock.
  std::atomic<uint64_t> passwords_in_clear_{0};
  std::atomic<uint64_t> passwords_decrypted_{0};
  NodeKey node_key_;

  // Guarded by mu_, as are the `closed`, `done` and `kill_query` flags of
  // each Connection and the execution counts of each ActiveScenario.
  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_;  // signalled when open_now_ or a connection's `done` changes
  bool stopping_ GUARDED_BY(mu_) = false;
  std::shared_ptr<ActiveScenario> scenario_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::vector<Statement> statements_ GUARDED_BY(mu_);
  uint32_t next_connection_id_ GUARDED_BY(mu_) = 1;
  uint64_t opened_ GUARDED_BY(mu_) = 0;
  int open_now_ GUARDED_BY(mu_) = 0;
  int max_open_ GUARDED_BY(mu_) = 0;
};

}  // namespace simnode
