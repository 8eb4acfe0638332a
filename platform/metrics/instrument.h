// HTTP instrumentation: counts, times and sizes the requests a handler serves.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

// Wraps `next` so that every request it answers is observed after it returns,
// in four collectors with subsystem "http" and constant label
// handler=`handler_name`:
//   http_requests_total{method,code}     counter; method lower-cased, code decimal
//   http_request_duration_microseconds   summary; arrival at the wrapper until
//                                        `next` returns, in microseconds
//   http_request_size_bytes              summary; length of target, method,
//                                        proto, every header name and value
//                                        (Host aside), host, and the declared
//                                        body length when known
//   http_response_size_bytes             summary; body bytes written
// The collectors are registered in `registry`; where an equal one is already
// registered (same handler name), that one is used, so wrapping twice counts
// into the same series. Should registration fail otherwise, the wrapper still
// observes into collectors of its own that no registry exposes. The wrapped
// handler may serve any number of requests at once.
platform::http::Handler InstrumentHandler(const std::string& handler_name,
                                          platform::http::Handler next, Registry& registry);

}  // namespace platform::metrics
