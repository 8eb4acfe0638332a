// Content negotiation and compression of an exposition answer.
#pragma once

#include <string>
#include <string_view>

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

// Appends `in` compressed as a gzip stream to `out`. Uses the fastest level:
// large bodies must be compressed within a scrape's CPU budget.
platform::Error GzipCompress(std::string_view in, std::string* out);

}  // namespace platform::metrics
