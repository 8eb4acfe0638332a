// Conn: one connection of the server, from accept to close: reads requests,
// hands each to the worker pool, writes the handler's answer, watches for
// the client's departure meanwhile. Internal to platform/http.
//
// Everything but Send runs on the server's I/O thread; Send is for the
// handler's thread. A Conn is kept alive by the server's list of open
// connections and by each operation it has pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/request.h"
#include "platform/http/request_reader.h"
#include "platform/http/server.h"

namespace platform::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class List { kNone, kWaiting, kIdle };

  Conn(std::shared_ptr<Server::State> st, Tcp::socket socket, std::string peer);

  // Begins serving: a plain connection reads its first request; a TLS one
  // (`tls` non-null) waits for its first byte before it makes its stream.
  void Start(std::shared_ptr<asio::ssl::context> tls);

  // Closes the socket and fires the canceller of a request still with the
  // handler; a write in progress fails, the handler's later writes fail at
  // once.
  void Close();

  bool InHandler() const { return in_handler_; }
  List list() const { return list_; }

  // Called on a worker thread: sends `parts` in order and returns once the
  // kernel has them all, or the connection failed.
  platform::Error Send(std::span<const std::string_view> parts) EXCLUDES(send_mu_);

  // The handler has returned; the connection takes its next request.
  void AfterHandler(bool keep_alive);

 private:
  // Waits for (idle) or reads the next request.
  void BeginRequest(bool idle);

  // Moves the connection between the server's waiting and idle lists,
  // which say whom to evict first.
  void EnterList(List which);

  // Closes the connection after `limit` unless a later arming or a request
  // handed to the handler comes first; zero means no limit.
  void ArmReadTimer(std::chrono::milliseconds limit);

  // Plain connections wait for readability without a buffer, so a stalled
  // one holds none; TLS keeps its own state and reads into the buffer.
  // One read or wait is outstanding at a time; its outcome goes to the
  // request reader, or, while a handler runs, to WatchDeparture.
  void WaitReadable();

  void ReadAvailable();

  void OnArrived();

  void OnEof();

  void OnData();

  // Answers `status` (nothing when 0), with `why` in the body when given,
  // and closes.
  void Refuse(int status, std::string_view why = {});
  // Writes `answer`, then reads and drops what the peer still sends for a
  // moment before closing: closing with unread bytes would reset the
  // connection, and the peer could lose the answer.
  void AnswerAndClose(std::string answer);

  // Hands the complete request to the worker pool with a fresh canceller.
  void Dispatch();

  void AwaitFirstBytes();
  // Waits for the socket to be readable (or closed), then calls `then`.
  void AwaitReadable(void (Conn::*then)());
  // The first bytes of a TLS connection have arrived: now it needs its
  // stream, unless they are a plain HTTP request.
  void OnFirstBytes();

  // Brings this connection's share of the head budget up to date: while
  // it reads a request, the bytes it has buffered and the body so far; its
  // TLS stream always.
  void Recharge();

  // While the handler runs: reads on, so that the peer's close or reset
  // shows at once, keeping what arrives (pipelined requests) for after the
  // handler. Past kPipelineLimit of them, reading stops (the peer waits) and
  // the kernel's view of the connection is looked at on a timer instead.
  void WatchDeparture();

  // The peer has closed its sending side (or the connection) while its
  // request is with the handler.
  void Departed();

  // Writes `bufs` (whose memory outlives the write) in order; `done` runs on
  // the I/O thread with the outcome.
  void StartWrite(std::vector<asio::const_buffer> bufs, std::function<void(platform::Error)> done);

  void WriteSome();

  void Written(boost::system::error_code ec, size_t n);

  void EndWrite(platform::Error e);

  // Constant after construction.
  const std::shared_ptr<Server::State> st_;
  const std::string peer_;

  // Touched only on the I/O thread.
  Tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<asio::ssl::stream<Tcp::socket&>> tls_;  // from the first byte on
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  uint64_t read_gen_ = 0;  // a timer fires only for the wait it was armed for
  uint64_t write_gen_ = 0;
  bool write_timed_out_ = false;
  bool closed_ = false;
  bool in_handler_ = false;
  size_t charged_ = 0;         // this connection's part of st_->charged
  bool read_pending_ = false;  // a read or a wait for readability
  bool peer_eof_ = false;      // the peer will send nothing more
  // The canceller of the request with the handler; null between requests.
  std::shared_ptr<platform::Canceller> cancel_;
  bool continue_sent_ = false;
  bool lingering_ = false;        // refused: reading only to drop it
  size_t linger_left_ = 1 << 20;  // the most dropped before closing anyway
  List list_ = List::kNone;
  std::list<Conn*>::iterator pos_;
  beast::flat_buffer buffer_;
  std::optional<Request> request_;
  std::optional<RequestReader> reader_;
  std::string io_out_;  // an answer the I/O thread writes itself
  std::vector<asio::const_buffer> write_bufs_;
  std::function<void(platform::Error)> write_done_;

  // Guarded by send_mu_: a handler's Send waiting for the I/O thread.
  platform::Mutex send_mu_;
  platform::CondVar send_cv_;
  bool send_closed_ GUARDED_BY(send_mu_) = false;
  bool send_done_ GUARDED_BY(send_mu_) = false;
  platform::Error send_err_ GUARDED_BY(send_mu_);

 public:
  // Its place in st_->conns; set by the server, on the I/O thread.
  std::list<std::shared_ptr<Conn>>::iterator all_pos;
};

}  // namespace platform::http
