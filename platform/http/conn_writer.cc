#include "platform/http/conn_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "platform/base/strings.h"
#include "platform/http/conn.h"

namespace platform::http {

namespace {

// Bodies up to this size are sent with a Content-Length; past it the head
// goes out and the body follows in pieces of about this size.
constexpr size_t kBufferLimit = 64 * 1024;

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Header values must not break the head apart.
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

void ConnWriter::SetHeader(std::string_view name, std::string_view value) {
  if (!started_) headers_.Set(name, value);
}

void ConnWriter::AddHeader(std::string_view name, std::string_view value) {
  if (!started_) headers_.Add(name, value);
}

void ConnWriter::DelHeader(std::string_view name) {
  if (!started_) headers_.Del(name);
}

void ConnWriter::SetStatus(int code) {
  if (!started_ && code >= 100 && code <= 999) status_ = code;
}

platform::Error ConnWriter::WriteParts(std::span<const std::string_view> parts) {
  Start();
  if (!err_.ok()) return err_;
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (!BodyAllowed(status_)) {
    return platform::Error("http: request method or response status code does not allow body");
  }
  if (declared_ && written_ + size > *declared_) {
    // Part by part, as Write would: the parts that fit are taken.
    if (parts.size() > 1) return ResponseWriter::WriteParts(parts);
    return platform::Error("http: wrote more than the declared Content-Length");
  }
  if (!typed_ && size > 0) {
    typed_ = true;
    const auto first = std::find_if(parts.begin(), parts.end(), [](std::string_view p) { return !p.empty(); });
    if (!headers_.Has("Content-Type")) headers_.Set("Content-Type", DetectContentType(*first));
  }
  written_ += size;
  if (head_request_) return platform::Error();  // counted, never sent
  if (buf_.size() + size <= kBufferLimit) {
    for (std::string_view part : parts) buf_.append(part);
    return err_;
  }
  // Large bodies go straight to the socket behind what is buffered:
  // copying a body of megabytes into the buffer first cost more than
  // building it.
  SendBuffered(false, parts);
  return err_;
}

platform::Error ConnWriter::Flush() {
  Start();
  if (!err_.ok()) return err_;
  SendBuffered(false);
  return err_;
}

void ConnWriter::Abort() {
  if (!err_.ok()) return;
  keep_alive_ = false;
  // Sent without the final flag: a head still held back then declares
  // chunks, not the length of what little was written.
  if (started_) SendBuffered(false);
  if (err_.ok()) err_ = platform::Error("http: answer aborted");
}

platform::Error ConnWriter::Finish() {
  Start();
  if (!err_.ok()) return err_;
  SendBuffered(true);
  if (err_.ok() && framing_ == Framing::kChunked && !head_request_) Send("0\r\n\r\n");
  if (framing_ == Framing::kLength && declared_ && written_ < *declared_ && !head_request_) {
    keep_alive_ = false;  // the peer still waits for the missing bytes
  }
  return err_;
}

void ConnWriter::Start() {
  if (started_) return;
  started_ = true;
  headers_.Del("Transfer-Encoding");  // framing is ours
  std::string cl = headers_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size()) {
      declared_ = n;
    } else {
      headers_.Del("Content-Length");
    }
  }
  for (const std::string& v : headers_.Values("Connection")) {
    if (platform::EqualFold(v, "close")) keep_alive_ = false;
  }
}

void ConnWriter::SendBuffered(bool final, std::span<const std::string_view> more) {
  if (!err_.ok()) return;
  std::string head;
  if (!head_sent_) {
    head = Head(final);
    head_sent_ = true;
  }
  std::vector<std::string_view> parts = {head};
  char size[32];
  size_t body_size = buf_.size();
  for (std::string_view part : more) body_size += part.size();
  if (body_size > 0 && !head_request_ && framing_ != Framing::kNone) {
    parts.reserve(more.size() + 4);
    if (framing_ == Framing::kChunked) {
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", body_size);
      parts.emplace_back(size, static_cast<size_t>(n));
    }
    parts.push_back(buf_);
    parts.insert(parts.end(), more.begin(), more.end());
    if (framing_ == Framing::kChunked) parts.push_back("\r\n");
  }
  err_ = conn_->Send(parts);
  buf_.clear();
}

std::string ConnWriter::Head(bool final) {
  if (!BodyAllowed(status_)) {
    framing_ = Framing::kNone;
  } else if (declared_) {
    framing_ = Framing::kLength;
  } else if (final) {
    framing_ = Framing::kLength;
    // An empty answer to HEAD says nothing about the GET body's length.
    if (!(head_request_ && written_ == 0)) headers_.Set("Content-Length", std::to_string(written_));
  } else if (!http10_) {
    framing_ = Framing::kChunked;
    headers_.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kClose;
    keep_alive_ = false;
  }
  if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
  headers_.Del("Connection");
  if (!keep_alive_) {
    headers_.Set("Connection", "close");
  } else if (http10_) {
    headers_.Set("Connection", "keep-alive");
  }

  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
  if (reason == "<unknown-status>") reason.clear();
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers_.entries()) {
    head += name;
    head += ": ";
    head += CleanValue(value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void ConnWriter::Send(std::string_view data) { err_ = conn_->Send({&data, 1}); }

}  // namespace platform::http
