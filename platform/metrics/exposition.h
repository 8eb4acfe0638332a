// The HTTP side of exposition: serving a gather in the negotiated format.
#pragma once

#include <memory>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

// Answers `r` with everything `gatherer` yields. The body is built wholly in
// memory, then written once with Content-Type, Content-Length and, when the
// request accepts gzip, "Content-Encoding: gzip". Headers set on `w` before
// stay. A gathering error answers 500 with
// "An error has occurred during metrics gathering:\n\n" + error + "\n"; an
// encoding error answers 500 with
// "An error has occurred during metrics encoding:\n\n" + error + "\n".
// Both 500 answers are text/plain; charset=utf-8 with
// "X-Content-Type-Options: nosniff" (platform::http::WriteError).
void ServeMetrics(Gatherer& gatherer, platform::http::ResponseWriter& w,
                  const platform::http::Request& r);

// A handler that calls ServeMetrics on `gatherer` for every request.
platform::http::Handler HandlerFor(std::shared_ptr<Gatherer> gatherer);

}  // namespace platform::metrics
