#include "platform/metrics/instrument.h"

#include <chrono>
#include <memory>

#include "platform/base/strings.h"
#include "platform/metrics/summary.h"
#include "platform/metrics/value.h"

namespace platform::metrics {

namespace {

// The collector registered in `registry` that equals `c`, or `c` itself once
// registered; `c` unregistered when registration fails.
template <class T>
std::shared_ptr<T> RegisterOrReuse(Registry& registry, std::shared_ptr<T> c) {
  auto r = registry.RegisterOrExisting(c);
  if (!r.ok()) return c;
  auto existing = std::dynamic_pointer_cast<T>(r.value());
  return existing ? existing : c;
}

std::shared_ptr<Summary> NewHttpSummary(const std::string& handler, const char* name,
                                        const char* help) {
  SummaryOpts opts;
  opts.opts = Opts{"", "http", name, help, {{"handler", handler}}};
  return std::make_shared<Summary>(std::move(opts));
}

bool IsHost(const std::string& name) {
  return platform::EqualFold(name, "host");
}

double ApproximateRequestSize(const platform::http::Request& r) {
  uint64_t size = r.target.size() + r.method.size() + r.proto.size();
  for (const auto& [name, value] : r.headers) {
    // The host is counted once, below.
    if (IsHost(name)) continue;
    size += name.size() + value.size();
  }
  size += r.host.size();
  if (r.content_length) size += *r.content_length;
  return static_cast<double>(size);
}

}  // namespace

platform::http::Handler InstrumentHandler(const std::string& handler_name,
                                          platform::http::Handler next, Registry& registry) {
  auto requests = RegisterOrReuse(
      registry, std::make_shared<CounterVec>(
                    Opts{"", "http", "requests_total", "Total number of HTTP requests made.",
                         {{"handler", handler_name}}},
                    std::vector<std::string>{"method", "code"}));
  auto duration = RegisterOrReuse(
      registry, NewHttpSummary(handler_name, "request_duration_microseconds",
                               "The HTTP request latencies in microseconds."));
  auto request_size = RegisterOrReuse(
      registry, NewHttpSummary(handler_name, "request_size_bytes", "The HTTP request sizes in bytes."));
  auto response_size = RegisterOrReuse(
      registry,
      NewHttpSummary(handler_name, "response_size_bytes", "The HTTP response sizes in bytes."));

  return [=](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    requests->WithLabelValues({platform::AsciiLower(r.method), std::to_string(w.Status())}).Inc();
    duration->Observe(static_cast<double>(elapsed.count()) / 1000.0);
    request_size->Observe(ApproximateRequestSize(r));
    response_size->Observe(static_cast<double>(w.BytesWritten()));
  };
}

}  // namespace platform::metrics
