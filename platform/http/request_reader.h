// RequestParser and RequestReader: one HTTP/1.x request read from a
// connection's bytes into a Request, within the server's size limits.
// Internal to platform/http.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/request.h"
#include "platform/http/server.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Parses one request straight into a Request. Beast's own request parser
// keeps fields in a container that throws for a name or value past 64 KiB;
// this one stores them as plain strings, so every size is governed by the
// limits below and reported as an error code, never thrown.
//
// It also refuses what HTTP/1.1 says a server must not guess at: a body
// framed by any transfer coding other than chunked alone (a coding it cannot
// undo, or one whose body would be read as the next request), a body framed
// two ways at once, and an HTTP/1.1 request without exactly one Host.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  // Why a head that parsed is refused; status 0 when it is not.
  struct Refusal {
    int status = 0;
    std::string_view why;
  };

  RequestParser(Request* req, size_t max_fields) : req_(req), max_fields_(max_fields) {}

  int version() const { return version_; }
  const Refusal& refusal() const { return refusal_; }
  bool saw_content_length() const { return saw_length_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (req_->headers.size() >= max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_->headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    if (field == bhttp::field::transfer_encoding) {
      // Field lines of one name form one list.
      if (saw_coding_) codings_ += ',';
      codings_.append(value.data(), value.size());
      saw_coding_ = true;
    } else if (field == bhttp::field::content_length) {
      saw_length_ = true;
    } else if (field == bhttp::field::host) {
      ++hosts_;
    }
  }

  void on_header_impl(boost::system::error_code& ec) override {
    refusal_ = CheckHead();
    if (refusal_.status != 0) ec = bhttp::error::bad_value;
  }

  Refusal CheckHead() const;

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
  std::string codings_;  // every Transfer-Encoding line, joined
  bool saw_coding_ = false;
  bool saw_length_ = false;
  int hosts_ = 0;
  Refusal refusal_;
};

// How a request's Transfer-Encoding list (its lines joined with ",") stands:
// 0 when it is exactly the chunked coding, 501 when it is well formed but
// names another coding or more than one, 400 when it is not a list of
// transfer codings at all (no coding, or a malformed one). Empty list
// elements are skipped, as in every list-valued field.
int TransferCodingStatus(std::string_view list);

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
  State Parse(beast::flat_buffer& buffer);

  // The peer closed its sending side: a body delimited by the end of the
  // stream is complete; anything else was cut short.
  State Eof();

  bool GotSome() const { return parser_.got_some(); }
  const RequestParser& parser() const { return parser_; }
  boost::system::error_code error() const { return error_; }

  // The status the request is refused with, or 0 when the peer merely went
  // away (nothing to answer).
  int FailureStatus() const;
  // What the client did wrong, for the refusal's body; empty when the
  // status says it all.
  std::string_view FailureReason() const;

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

// Splits the request target into host, path and query. Returns false when
// the path holds a malformed escape.
bool FillTarget(Request* r);

}  // namespace platform::http
