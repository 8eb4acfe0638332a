// Request and QueryValues: what a handler sees of one HTTP request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/cancel.h"

namespace platform::http {

// The parameters of a query string, in the order they appeared.
//
// Pairs are separated by "&" only; ";" is an ordinary character. Keys and
// values are percent-decoded and "+" stands for a space. A pair without "="
// has the empty value; repeated keys keep every value ("collect[]=a&
// collect[]=b"). Keys are matched exactly, so "collect" and "collect[]" are
// different keys. A pair whose key or value holds a malformed escape ("%zz",
// a lone "%") is skipped; the other pairs are kept.
class QueryValues {
 public:
  QueryValues() = default;
  static QueryValues Parse(std::string_view raw_query);

  // Every value of `key`, in order; empty when the key is absent.
  std::vector<std::string> All(std::string_view key) const;
  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One parsed request. The server fills it before calling the handler; the
// handler only reads it.
struct Request {
  std::string method;     // the token exactly as sent: "GET", "NOTIFY", "FOO"
  std::string target;     // the raw request target: "/metrics?collect[]=x"
  std::string path;       // the percent-decoded path of `target`
  std::string raw_query;  // the text after "?" in `target`, undecoded
  std::string proto;      // "HTTP/1.1" or "HTTP/1.0"
  // Header fields as received: names in the sender's letter case, in order,
  // repeated names kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;  // the Host header (or the host of an absolute target)
  // The declared Content-Length; empty when the request did not declare one
  // (no body, or a chunked body).
  std::optional<uint64_t> content_length;
  std::string body;         // the whole body, already read
  std::string remote_addr;  // "ip:port" of the peer
  // Fired by the server when the request's work should stop: its client
  // closed the connection, or a shutdown ran out of time. A handler gives
  // the node work of the request a child of it (Canceller::ChildOf). Null in
  // a request made by hand (a test); ChildOf(nullptr) then gives a plain one.
  std::shared_ptr<platform::Canceller> cancel;

  // The first value of the header `name`, compared without regard to letter
  // case; "" when absent.
  std::string Header(std::string_view name) const;
  // The parsed `raw_query`.
  QueryValues Query() const;
};

}  // namespace platform::http
