// Content negotiation and compression of an exposition answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/metrics/encode.h"

namespace platform::metrics {

// The Content-Type of an answer in `format`, e.g.
// "text/plain; version=0.0.4; charset=utf-8".
std::string_view ContentType(Format format);

// The format an Accept header asks for. Entries are tried by quality value
// (highest first), then specificity ("a/b" before "a/*" before "*/*"), then
// their order in the header; entries with quality 0 are skipped. The first
// entry naming application/vnd.google.protobuf with
// proto=io.prometheus.client.MetricFamily and encoding delimited, text or
// compact-text decides; so does a text/plain entry whose version is 0.0.4 or
// absent (text). Anything else, and the end of the list, gives text.
Format Negotiate(std::string_view accept);

// True when one comma-separated element of `accept_encoding`, trimmed of
// blanks, equals "gzip" or begins with "gzip;".
bool AcceptsGzip(std::string_view accept_encoding);

// A gzip stream compressed as its input comes, so that a body need never be
// held whole before compression. Uses the fastest level: large bodies must be
// compressed within a scrape's CPU budget. The output is kept in pieces of
// 64 KiB, written out in order by Output().
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses `in`; nothing of it is kept. Fails, as does every later call,
  // when the compressor could not start or failed.
  platform::Error Add(std::string_view in);
  // Ends the stream. No Add after it.
  platform::Error Finish();
  // The compressed stream so far, in order; the views live as long as the
  // writer.
  std::vector<std::string_view> Output() const;
  size_t size() const { return size_; }

 private:
  platform::Error Deflate(int flush);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<std::unique_ptr<char[]>> pieces_;
  size_t size_ = 0;  // bytes of output, the last piece's included
  platform::Error error_;
};

// Appends `in` compressed as one gzip stream to `out`.
platform::Error GzipCompress(std::string_view in, std::string* out);

}  // namespace platform::metrics
