#include "platform/http/response.h"

#include <cctype>
#include <cstring>

#include "platform/base/strings.h"

namespace platform::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Binary control bytes: no text document holds them.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? platform::AsciiUpper(c) : platform::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr) ++ws;
  std::string_view rest = data.substr(ws);
  static constexpr std::string_view kHtmlStarts[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",   "<!--"};
  for (std::string_view sig : kHtmlStarts) {
    // The tag must end right after the signature ("<a " or "<a>", not "<abc").
    if (rest.size() > sig.size() && platform::HasPrefixFold(rest, sig) &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }

  if (data.size() >= 3 && data.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) {
    return "application/x-gzip";
  }
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderName(name);
  bool placed = false;
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(entries_.size() + 1);
  for (auto& e : entries_) {
    if (e.first != key) {
      kept.push_back(std::move(e));
    } else if (!placed) {  // keep the field where it first stood
      kept.emplace_back(key, std::string(value));
      placed = true;
    }
  }
  if (!placed) kept.emplace_back(std::move(key), std::string(value));
  entries_ = std::move(kept);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderName(name);
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderName(name);
  for (const auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderName(name);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.first == key) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderName(name);
  for (const auto& e : entries_) {
    if (e.first == key) return true;
  }
  return false;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  if (!w.Started()) {
    w.DelHeader("Content-Length");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetStatus(status);
  }
  std::string line(message);
  line.push_back('\n');
  // A failed write means the peer is gone; there is nobody left to tell.
  (void)w.Write(line);
}

void RecordingResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  if (!started_) headers_.Set(name, value);
}

void RecordingResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (!started_) headers_.Add(name, value);
}

void RecordingResponseWriter::DelHeader(std::string_view name) {
  if (!started_) headers_.Del(name);
}

std::string RecordingResponseWriter::GetHeader(std::string_view name) const { return headers_.Get(name); }

void RecordingResponseWriter::SetStatus(int code) {
  if (!started_ && code >= 100 && code <= 999) status_ = code;
}

platform::Error ResponseWriter::WriteParts(std::span<const std::string_view> parts) {
  for (std::string_view part : parts) {
    if (platform::Error e = Write(part); !e.ok()) return e;
  }
  return platform::Error();
}

platform::Error RecordingResponseWriter::Write(std::string_view data) {
  started_ = true;
  if (aborted_) return platform::Error("http: answer aborted");
  if (failed_ || writes_ >= fail_after_) {
    failed_ = true;
    return platform::Error("write: broken pipe");
  }
  if (!BodyAllowed(status_)) {
    return platform::Error("http: request method or response status code does not allow body");
  }
  ++writes_;
  if (!typed_ && !data.empty()) {
    typed_ = true;
    if (!headers_.Has("Content-Type")) headers_.Set("Content-Type", DetectContentType(data));
  }
  body_.append(data);
  return platform::Error();
}

platform::Error RecordingResponseWriter::Flush() {
  started_ = true;
  if (aborted_) return platform::Error("http: answer aborted");
  if (failed_) return platform::Error("write: broken pipe");
  return platform::Error();
}

void RecordingResponseWriter::Abort() { aborted_ = true; }

}  // namespace platform::http
