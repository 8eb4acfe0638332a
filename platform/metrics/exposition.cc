#include "platform/metrics/exposition.h"

#include <string>
#include <vector>

#include "platform/metrics/encode.h"
#include "platform/metrics/negotiate.h"

namespace platform::metrics {

namespace {

// About the size of the text form, from the first series of each family: a
// body of megabytes grown by doubling would be copied several times and, at
// its last step, be held twice. Any estimate is only a start; the body grows
// as needed.
size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t total = 0;
  for (const auto& family : families) {
    if (family.metrics.empty()) continue;
    total += family.name.size() * 2 + family.help.size() + 32;
    size_t line = family.name.size() + 16;  // name, braces, value, newline
    for (const auto& lp : family.metrics.front().labels) line += lp.name.size() + lp.value.size() + 4;
    line += family.metrics.front().quantiles.size() * (line + 16);
    if (family.type == MetricType::kSummary) line *= 3;
    total += line * family.metrics.size();
  }
  return total + total / 8;
}

}  // namespace

void ServeMetrics(Gatherer& gatherer, platform::http::ResponseWriter& w,
                  const platform::http::Request& r) {
  GatherResult gathered = gatherer.Gather();
  if (!gathered.ok()) {
    platform::http::WriteError(
        w, "An error has occurred during metrics gathering:\n\n" + gathered.error().message());
    return;
  }
  const Format format = Negotiate(r.Header("Accept"));
  std::string body;
  body.reserve(EstimateSize(gathered.families));
  for (auto& family : gathered.families) {
    if (Error e = Encode(format, family, &body); !e.ok()) {
      platform::http::WriteError(w, "An error has occurred during metrics encoding:\n\n" + e.message());
      return;
    }
    // Each family's series go as soon as they are written, so that the
    // request never holds the whole gather and the whole body at once.
    std::vector<Metric>().swap(family.metrics);
  }
  if (AcceptsGzip(r.Header("Accept-Encoding"))) {
    std::string compressed;
    if (Error e = GzipCompress(body, &compressed); !e.ok()) {
      platform::http::WriteError(w, "An error has occurred during metrics encoding:\n\n" + e.message());
      return;
    }
    body.swap(compressed);
    w.SetHeader("Content-Encoding", "gzip");
  }
  w.SetHeader("Content-Type", ContentType(format));
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetStatus(200);
  // A failed write means the peer went away; nothing is left to tell it.
  (void)w.Write(body);
}

platform::http::Handler HandlerFor(std::shared_ptr<Gatherer> gatherer) {
  return [gatherer](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    ServeMetrics(*gatherer, w, r);
  };
}

}  // namespace platform::metrics
