// Encoders: write metric families into a memory buffer in one exposition
// format. Each call appends one family to `out`.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/metrics/model.h"

namespace platform::metrics {

enum class Format {
  kText,               // text exposition format 0.0.4
  kProtoDelimited,     // length-delimited io.prometheus.client.MetricFamily records
  kProtoText,          // protocol-buffer text form, one family per block
  kProtoCompactText,   // protocol-buffer compact text form, one family per line
};

// Every encoder fails, writing nothing, on a family without a name or
// without series.
platform::Error Encode(Format format, const MetricFamily& family, std::string* out);

platform::Error EncodeText(const MetricFamily& family, std::string* out);
platform::Error EncodeDelimited(const MetricFamily& family, std::string* out);
platform::Error EncodeProtoText(const MetricFamily& family, std::string* out);
platform::Error EncodeCompactText(const MetricFamily& family, std::string* out);

// A sample value as the text format writes it: the shortest text that reads
// back to the same double, in exponent form below 1e-4 and from 1e+06 on
// ("1e+06", "1.5e-05"), and "+Inf", "-Inf", "NaN".
void AppendFloat(double value, std::string* out);

}  // namespace platform::metrics
