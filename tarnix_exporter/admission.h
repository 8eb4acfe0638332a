// Requests that talk to the node are admitted per class, each class with a
// cap of its own, so that no mix of other requests (stalled sample readers,
// probes of a hung node, abandoned discovery calls) can take the slots of the
// exporter's own scrape. The sum of the caps bounds the node connections the
// requests can hold.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/http/request_cap.h"
#include "platform/http/response.h"
#include "platform/metrics/value.h"
#include "tarnix_exporter/settings.h"

namespace tarnix {

enum class AdmissionClass {
  // Never refused: the health, readiness and landing paths must answer while
  // the node's requests hold every slot.
  kNone,
  kMetrics,    // --web.max-requests
  kProbe,      // --probe.max-concurrent
  kSamples,    // --samples.max-concurrent: the samples and cluster-info paths
  kDiscovery,  // a small fixed cap: the role-port and discovery paths
};

class Admission {
 public:
  // The caps the settings give, counting refusals in
  // tarnix_exporter_http_requests_rejected_total{class}. Exits when a cap
  // flag is below 1.
  static Admission NewOrExit(const Settings& s);

  // `handler` behind its class's cap.
  platform::http::Handler Wrap(AdmissionClass cls, platform::http::Handler handler) const;

  // Handler threads for every class at its cap, and a few for the paths that
  // are never refused.
  size_t HandlerThreads() const;

  // The most scrapes (metrics requests and probes) the caps admit at once,
  // as HandlerThreads counts them.
  size_t ScrapesAtOnce() const;

 private:
  // Role-port and discovery calls are few and short.
  static constexpr size_t kDiscoveryCap = 8;
  // Threads counted for the metrics class when it has no cap
  // (--web.max-requests=0), and at most for probes.
  static constexpr size_t kUncappedMetrics = 256;
  static constexpr size_t kMostProbeThreads = 4096;

  std::shared_ptr<platform::metrics::CounterVec> rejected_;
  std::unique_ptr<platform::http::RequestCap> metrics_;
  std::unique_ptr<platform::http::RequestCap> probe_;
  std::unique_ptr<platform::http::RequestCap> samples_;
  std::unique_ptr<platform::http::RequestCap> discovery_;
};

}  // namespace tarnix
