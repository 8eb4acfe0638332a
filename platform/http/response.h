// ResponseWriter: how a handler answers a request, and the helpers every
// handler shares (header-name form, content sniffing, error answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace platform::http {

// The form in which header names are stored and written: every dash-separated
// word capitalised, the rest lower case ("x-tarnix-role-port" ->
// "X-Tarnix-Role-Port"). A name holding a byte that is not allowed in a
// header name is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// The Content-Type a browser would give `data`, the first bytes of a body:
// "text/html; charset=utf-8" for an HTML start, "application/x-gzip" for gzip
// data, "text/plain; charset=utf-8" when the first 512 bytes hold no binary
// control byte, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// Ordered header fields with canonical names. Lookups ignore letter case.
class Headers {
 public:
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);  // appends a value
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;  // first value or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The answer to one request. Used by one thread at a time (the request's).
//
// Status and headers may change until the body begins: the first Write fixes
// them (status 200 if none was set), and later SetStatus/SetHeader/AddHeader/
// DelHeader calls are ignored. If no Content-Type was set when the first
// non-empty Write happens, it is derived from that data (DetectContentType).
// An empty body gets no derived Content-Type.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;

  // Codes outside 100..999 are ignored. Ignored once Started().
  virtual void SetStatus(int code) = 0;

  // Appends body bytes. Fails once the peer is gone (and every later call
  // fails too), or when the status or method allows no body bytes.
  virtual platform::Error Write(std::string_view data) = 0;
  // The same as Write for each part in turn, stopping at the first failure;
  // a writer may send them all at once (a body built in pieces then costs
  // one hand-over to the connection, not one a piece).
  virtual platform::Error WriteParts(std::span<const std::string_view> parts);
  // Sends what is buffered so far; the body then continues in chunks.
  virtual platform::Error Flush() = 0;
  // Ends an answer the handler cannot complete so that the client sees it
  // cut short, never as a shorter complete one: what was written goes out
  // (a head not yet sent goes out chunked on HTTP/1.1), the end of the body
  // never does (no last chunk; fewer bytes than a declared Content-Length),
  // and the connection closes and is not reused. Before the first Write the
  // connection closes without an answer. An HTTP/1.0 body delimited by the
  // close cannot show the cut. Every later Write and Flush fails.
  virtual void Abort() = 0;

  // True once the first Write (or Flush) has fixed status and headers.
  virtual bool Started() const = 0;
  // The status that was set or fixed; 200 when none was set.
  virtual int Status() const = 0;
  // Body bytes accepted by Write so far.
  virtual uint64_t BytesWritten() const = 0;
};

// The error answer. Before the body has begun: status `status`, Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", any
// Content-Length removed, body `message` + "\n". Once the body has begun,
// status and headers cannot change: `message` + "\n" is appended as one more
// line of the body.
void WriteError(ResponseWriter& w, std::string_view message, int status = 500);

// A handler answers one request. It may run on many threads at once.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A ResponseWriter that keeps everything in memory, for testing handlers.
class RecordingResponseWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  std::string GetHeader(std::string_view name) const override;
  void SetStatus(int code) override;
  platform::Error Write(std::string_view data) override;
  platform::Error Flush() override;
  void Abort() override;
  bool Started() const override { return started_; }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return body_.size(); }

  const std::string& Body() const { return body_; }
  // True once Abort was called: the body stands as a cut answer.
  bool Aborted() const { return aborted_; }
  const Headers& headers() const { return headers_; }
  // Makes every Write after the first `n` successful ones fail, as when the
  // peer has gone away.
  void FailWritesAfter(size_t n) { fail_after_ = n; }

 private:
  Headers headers_;
  int status_ = 200;
  bool started_ = false;
  bool typed_ = false;  // Content-Type settled
  std::string body_;
  size_t writes_ = 0;
  size_t fail_after_ = static_cast<size_t>(-1);
  bool failed_ = false;
  bool aborted_ = false;
};

}  // namespace platform::http
