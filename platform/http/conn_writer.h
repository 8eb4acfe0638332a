// ConnWriter: the ResponseWriter a handler answers one request of a
// connection with; it frames the body (see Server) and hands the bytes to the
// connection. Internal to platform/http.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/response.h"

namespace platform::http {

class Conn;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn* conn, bool head_request, bool http10, bool keep_alive)
      : conn_(conn), head_request_(head_request), http10_(http10), keep_alive_(keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  std::string GetHeader(std::string_view name) const override { return headers_.Get(name); }
  void SetStatus(int code) override;
  bool Started() const override { return started_; }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return written_; }

  platform::Error Write(std::string_view data) override { return WriteParts({&data, 1}); }

  platform::Error WriteParts(std::span<const std::string_view> parts) override;

  platform::Error Flush() override;

  void Abort() override;

  // Completes the answer after the handler returned.
  platform::Error Finish();

  bool KeepAlive() const { return keep_alive_ && err_.ok(); }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  void Start();

  // Sends the head (once) and whatever body is buffered. `final` says the
  // handler is done, so a head not yet sent can carry the body's length.
  // `more` is body that follows the buffered bytes, sent without a copy.
  void SendBuffered(bool final, std::span<const std::string_view> more = {});

  std::string Head(bool final);

  void Send(std::string_view data);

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

}  // namespace platform::http
