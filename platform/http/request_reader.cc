#include "platform/http/request_reader.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/base/strings.h"

namespace platform::http {

namespace {

constexpr std::string_view kOnlyChunked =
    "the only transfer coding accepted is chunked, alone; send the body chunked or with a Content-Length";
constexpr std::string_view kMalformedCoding = "malformed Transfer-Encoding";
constexpr std::string_view kFramedTwice =
    "Transfer-Encoding and Content-Length together; send the body chunked or with a Content-Length, not both";

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

// Reads a token at `*i`; empty when there is none.
std::string_view Token(std::string_view s, size_t* i) {
  const size_t start = *i;
  while (*i < s.size() && IsTokenChar(s[*i])) ++*i;
  return s.substr(start, *i - start);
}

// Reads a quoted string at `*i` (opening quote included); false when it is
// not one.
bool QuotedString(std::string_view s, size_t* i) {
  if (*i >= s.size() || s[*i] != '"') return false;
  for (++*i; *i < s.size(); ++*i) {
    if (s[*i] == '"') {
      ++*i;
      return true;
    }
    if (s[*i] == '\\' && ++*i == s.size()) return false;
  }
  return false;
}

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

}  // namespace

int TransferCodingStatus(std::string_view list) {
  size_t codings = 0;
  bool chunked_alone = true;
  size_t i = 0;
  for (;;) {
    SkipSpace(list, &i);
    if (i == list.size()) break;
    if (list[i] == ',') {
      ++i;
      continue;
    }
    std::string_view name = Token(list, &i);
    if (name.empty()) return 400;
    ++codings;
    if (!platform::EqualFold(name, "chunked")) chunked_alone = false;
    SkipSpace(list, &i);
    while (i < list.size() && list[i] == ';') {
      // A parameter: chunked takes none, so any coding with one is another.
      chunked_alone = false;
      ++i;
      SkipSpace(list, &i);
      if (Token(list, &i).empty()) return 400;
      SkipSpace(list, &i);
      if (i == list.size() || list[i] != '=') return 400;
      ++i;
      SkipSpace(list, &i);
      if (Token(list, &i).empty() && !QuotedString(list, &i)) return 400;
      SkipSpace(list, &i);
    }
    if (i < list.size() && list[i] != ',') return 400;
  }
  if (codings == 0) return 400;
  return codings == 1 && chunked_alone ? 0 : 501;
}

RequestParser::Refusal RequestParser::CheckHead() const {
  if (version_ / 10 != 1) return {};  // answered 505 instead
  if (version_ == 11 && hosts_ == 0) return {400, "no Host header; an HTTP/1.1 request must carry one"};
  if (hosts_ > 1) return {400, "more than one Host header"};
  if (!saw_coding_) return {};
  if (saw_length_) return {400, kFramedTwice};
  if (version_ == 10) return {400, "Transfer-Encoding in an HTTP/1.0 request, which cannot carry one"};
  switch (TransferCodingStatus(codings_)) {
    case 0:
      break;
    case 501:
      return {501, kOnlyChunked};
    default:
      return {400, kMalformedCoding};
  }
  // The body is read as the parser frames it: a list read as chunked alone
  // that the parser does not take for chunked is refused, not guessed at.
  if (!chunked()) return {400, kMalformedCoding};
  return {};
}

RequestReader::State RequestReader::Parse(beast::flat_buffer& buffer) {
  while (buffer.size() > 0 && !parser_.is_done()) {
    const bool head_was_done = parser_.is_header_done();
    boost::system::error_code ec;
    size_t n = parser_.put(buffer.data(), ec);
    buffer.consume(n);
    if (!head_was_done) {
      head_bytes_ += n;
      // An incomplete head is at least what has arrived.
      size_t seen = head_bytes_ + (parser_.is_header_done() ? 0 : buffer.size());
      if (seen > max_head_) return Fail(bhttp::error::header_limit);
    }
    if (ec == bhttp::error::need_more) break;
    if (ec) return Fail(ec);
    if (!head_was_done && parser_.is_header_done() && !parser_.is_done()) return State::kHeadDone;
  }
  return parser_.is_done() ? State::kComplete : State::kNeedMore;
}

RequestReader::State RequestReader::Eof() {
  if (!parser_.got_some()) return Fail(bhttp::error::end_of_stream);
  boost::system::error_code ec;
  parser_.put_eof(ec);
  if (ec) return Fail(ec);
  return State::kComplete;
}

int RequestReader::FailureStatus() const {
  if (parser_.refusal().status != 0) return parser_.refusal().status;
  if (error_ == bhttp::error::bad_transfer_encoding && !parser_.saw_content_length() && parser_.version() == 11) {
    return 501;  // a second line after one that said chunked: chunked, then more
  }
  if (error_ == bhttp::error::header_limit) return 431;
  if (error_ == bhttp::error::body_limit) return 413;
  if (error_ == bhttp::error::end_of_stream || error_ == bhttp::error::partial_message) return 0;
  return 400;
}

std::string_view RequestReader::FailureReason() const {
  if (parser_.refusal().status != 0) return parser_.refusal().why;
  if (error_ == bhttp::error::bad_transfer_encoding) {
    if (parser_.saw_content_length()) return kFramedTwice;
    if (parser_.version() == 11) return kOnlyChunked;
  }
  if (error_ == bhttp::error::bad_content_length && parser_.chunked()) return kFramedTwice;
  return {};
}

bool FillTarget(Request* r) {
  std::string_view t = r->target;
  std::string_view path = t;
  if (t.size() > 0 && t[0] != '/' && t != "*") {
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {  // absolute form
      std::string_view rest = t.substr(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      r->host = std::string(rest.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else {  // authority form (CONNECT)
      r->host = std::string(t);
      path = std::string_view();
    }
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos) {
    r->raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (t.find("://") != std::string_view::npos && path.empty()) path = "/";
  return platform::PercentDecode(path, &r->path);
}

}  // namespace platform::http
