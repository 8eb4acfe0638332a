#include "tarnix_exporter/admission.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/registry.h"

namespace tarnix {

namespace metrics = platform::metrics;

Admission Admission::NewOrExit(const Settings& s) {
  if (s.samples_max_concurrent < 1) {
    LOG_FATAL("--samples.max-concurrent must be at least 1, not " + std::to_string(s.samples_max_concurrent));
  }
  if (s.cluster.max_concurrent < 1) {
    LOG_FATAL("--probe.max-concurrent must be at least 1, not " + std::to_string(s.cluster.max_concurrent));
  }
  Admission a;
  a.rejected_ = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"tarnix_exporter", "http", "requests_rejected_total",
                    "Requests answered 503 at once because their class was at its cap: metrics "
                    "(--web.max-requests), probe (--probe.max-concurrent), samples (--samples.max-concurrent, "
                    "samples and hosts paths), discovery (role-port and discovery paths).",
                    {}},
      std::vector<std::string>{"class"});
  if (platform::Error err = metrics::DefaultRegistry().Register(a.rejected_); !err.ok()) {
    LOG_FATAL("Error registering the rejected requests counter: " + err.message());
  }
  auto counter = [rejected = a.rejected_](const std::string& cls) {
    metrics::Counter* c = &rejected->WithLabelValues({cls});  // at 0 from the start
    return [c] { c->Inc(); };
  };
  using platform::http::RequestCap;
  a.metrics_ = std::make_unique<RequestCap>(static_cast<size_t>(s.web.max_requests), counter("metrics"));
  const auto probes = static_cast<size_t>(std::min<int64_t>(s.cluster.max_concurrent, 1 << 20));
  a.probe_ = std::make_unique<RequestCap>(probes, counter("probe"),
                                          "too many probes at once: " + std::to_string(probes) +
                                              " are running (--probe.max-concurrent); try again later");
  a.samples_ = std::make_unique<RequestCap>(static_cast<size_t>(s.samples_max_concurrent), counter("samples"));
  a.discovery_ = std::make_unique<RequestCap>(kDiscoveryCap, counter("discovery"));
  return a;
}

platform::http::Handler Admission::Wrap(AdmissionClass cls, platform::http::Handler handler) const {
  switch (cls) {
    case AdmissionClass::kNone: return handler;
    case AdmissionClass::kMetrics: return metrics_->Wrap(std::move(handler));
    case AdmissionClass::kProbe: return probe_->Wrap(std::move(handler));
    case AdmissionClass::kSamples: return samples_->Wrap(std::move(handler));
    case AdmissionClass::kDiscovery: return discovery_->Wrap(std::move(handler));
  }
  return handler;
}

size_t Admission::ScrapesAtOnce() const {
  const size_t metrics_cap = metrics_->Max() == 0 ? kUncappedMetrics : metrics_->Max();
  return metrics_cap + std::min<size_t>(probe_->Max(), kMostProbeThreads);
}

size_t Admission::HandlerThreads() const { return ScrapesAtOnce() + samples_->Max() + discovery_->Max() + 8; }

}  // namespace tarnix
