#include "platform/http/request_reader.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/base/strings.h"

namespace platform::http {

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
  if (error_ == bhttp::error::header_limit) return 431;
  if (error_ == bhttp::error::body_limit) return 413;
  if (error_ == bhttp::error::end_of_stream || error_ == bhttp::error::partial_message) return 0;
  return 400;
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
