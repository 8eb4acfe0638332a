#include "platform/metrics/negotiate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/strings.h"

namespace platform::metrics {

namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

struct AcceptEntry {
  std::string type;      // lower case
  std::string subtype;   // lower case
  std::map<std::string, std::string> params;  // names lower case, values as sent
  double q = 1;
  size_t position = 0;
};

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  for (std::string_view part : Split(header, ',')) {
    part = Trim(part);
    if (part.empty()) continue;
    std::vector<std::string_view> fields = Split(part, ';');
    std::string_view range = Trim(fields[0]);
    AcceptEntry e;
    size_t slash = range.find('/');
    if (slash == std::string_view::npos) {
      if (range != "*") continue;
      // assign(1, '*'), not = "*": g++ 12 reports a false -Wrestrict there.
      e.type.assign(1, '*');
      e.subtype.assign(1, '*');
    } else {
      e.type = platform::AsciiLower(Trim(range.substr(0, slash)));
      e.subtype = platform::AsciiLower(Trim(range.substr(slash + 1)));
      if (e.type.empty() || e.subtype.empty() || e.subtype.find('/') != std::string::npos) continue;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view param = fields[i];
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = platform::AsciiLower(Trim(param.substr(0, eq)));
      std::string_view value = Trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "q") {
        std::string v(value);
        char* end = nullptr;
        double q = std::strtod(v.c_str(), &end);
        e.q = (end != v.c_str() && *end == '\0' && q >= 0) ? std::min(q, 1.0) : 0;
      } else {
        e.params[name] = std::string(value);
      }
    }
    e.position = entries.size();
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    int sa = (a.type != "*") + (a.subtype != "*");
    int sb = (b.type != "*") + (b.subtype != "*");
    return sa > sb;
  });
  return entries;
}

std::string_view Param(const AcceptEntry& e, const std::string& name) {
  auto it = e.params.find(name);
  return it == e.params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

Format Negotiate(std::string_view accept) {
  for (const AcceptEntry& e : ParseAccept(accept)) {
    if (e.q <= 0) continue;
    if (e.type + "/" + e.subtype == kProtoType && Param(e, "proto") == kProtoProtocol) {
      std::string_view encoding = Param(e, "encoding");
      if (encoding == "delimited") return Format::kProtoDelimited;
      if (encoding == "text") return Format::kProtoText;
      if (encoding == "compact-text") return Format::kProtoCompactText;
    }
    if (e.type == "text" && e.subtype == "plain") {
      auto it = e.params.find("version");
      if (it == e.params.end() || it->second == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (std::string_view part : Split(accept_encoding, ',')) {
    part = Trim(part);
    if (part == "gzip" || part.substr(0, 5) == "gzip;") return true;
  }
  return false;
}

namespace {

// Output is written into pieces of this size rather than one buffer of
// deflateBound's size, zero-filled, which touched every page of a second copy
// of the body where the output is a tenth.
constexpr size_t kGzipPiece = 64 << 10;

}  // namespace

struct GzipWriter::Stream {
  z_stream zs{};
  bool started = false;
  ~Stream() {
    if (started) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter() : stream_(std::make_unique<Stream>()) {
  // 15 window bits + 16: a gzip wrapper rather than a raw zlib stream.
  if (deflateInit2(&stream_->zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    error_ = Error("gzip: cannot initialise the compressor");
    return;
  }
  stream_->started = true;
}

GzipWriter::~GzipWriter() = default;

platform::Error GzipWriter::Add(std::string_view in) {
  if (!error_.ok()) return error_;
  z_stream& zs = stream_->zs;
  // zlib counts input in 32 bits; a body is fed in slices it can hold.
  constexpr size_t kMostAtOnce = 1u << 30;
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kMostAtOnce);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(n);
    if (Error e = Deflate(Z_NO_FLUSH); !e.ok()) return e;
    in.remove_prefix(n);
  }
  return Error();
}

platform::Error GzipWriter::Finish() {
  if (!error_.ok()) return error_;
  stream_->zs.next_in = nullptr;
  stream_->zs.avail_in = 0;
  return Deflate(Z_FINISH);
}

// Runs deflate until it has taken all its input (and, when finishing, written
// the end of the stream), starting a new output piece whenever one is full.
platform::Error GzipWriter::Deflate(int flush) {
  z_stream& zs = stream_->zs;
  while (true) {
    if (size_ == pieces_.size() * kGzipPiece) pieces_.push_back(std::make_unique_for_overwrite<char[]>(kGzipPiece));
    const size_t used = size_ - (pieces_.size() - 1) * kGzipPiece;
    zs.next_out = reinterpret_cast<Bytef*>(pieces_.back().get() + used);
    zs.avail_out = static_cast<uInt>(kGzipPiece - used);
    const int rc = deflate(&zs, flush);
    size_ += kGzipPiece - used - zs.avail_out;
    if (rc == Z_STREAM_END) return Error();
    const bool progress = rc == Z_OK || (rc == Z_BUF_ERROR && flush != Z_FINISH);
    if (!progress) {
      error_ = Error("gzip: compression failed");
      return error_;
    }
    // All input taken with room to spare: nothing more is waiting to come out.
    if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) return Error();
  }
}

std::vector<std::string_view> GzipWriter::Output() const {
  std::vector<std::string_view> parts;
  parts.reserve(pieces_.size());
  size_t left = size_;
  for (const auto& piece : pieces_) {
    const size_t n = std::min(left, kGzipPiece);
    if (n > 0) parts.emplace_back(piece.get(), n);
    left -= n;
  }
  return parts;
}

platform::Error GzipCompress(std::string_view in, std::string* out) {
  GzipWriter gz;
  if (Error e = gz.Add(in); !e.ok()) return e;
  if (Error e = gz.Finish(); !e.ok()) return e;
  out->reserve(out->size() + gz.size());
  for (std::string_view part : gz.Output()) out->append(part);
  return Error();
}

}  // namespace platform::metrics
