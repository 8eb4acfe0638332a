// The HTTP side of exposition: serving a gather in the negotiated format.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

// Answers `r` with everything `gatherer` yields. The body is built wholly in
// memory, then written once with Content-Type, Content-Length and, when the
// request accepts gzip, "Content-Encoding: gzip". Headers set on `w` before
// stay. When gathering or encoding fails, nothing of the gather is sent: the
// answer is a 500 whose plain-text body names the stage that failed and its
// errors (platform::http::WriteError). Safe to call from several threads at
// once, as far as `gatherer` is.
void ServeMetrics(Gatherer& gatherer, platform::http::ResponseWriter& w,
                  const platform::http::Request& r);

}  // namespace platform::metrics
