#include "platform/metrics/exposition.h"

#include <string>

#include "platform/metrics/encode.h"
#include "platform/metrics/negotiate.h"

namespace platform::metrics {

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
  for (const auto& family : gathered.families) {
    if (Error e = Encode(format, family, &body)) {
      platform::http::WriteError(w, "An error has occurred during metrics encoding:\n\n" + e.message());
      return;
    }
  }
  if (AcceptsGzip(r.Header("Accept-Encoding"))) {
    std::string compressed;
    if (Error e = GzipCompress(body, &compressed)) {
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
