// The metrics path: one Exporter per request, gathered together with the
// process-wide default registry and answered in the negotiated format.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/node/data_source.h"

namespace tarnix::handlers {

// How long a scrape may take: Prometheus tells its own scrape timeout in
// "X-Prometheus-Scrape-Timeout-Seconds"; the answer must be written a little
// before that (`offset`) to reach it in time. Without the header, `timeout`
// applies (0 = no deadline).
struct ScrapeTimeouts {
  std::chrono::milliseconds timeout{0};     // --scrape.timeout
  std::chrono::milliseconds offset{250};    // --scrape.timeout-offset
};

// The deadline of one scrape request, counted from now. A header that is not
// a positive number of seconds is ignored (logged at debug).
platform::Deadline ScrapeDeadline(const platform::http::Request& r, const ScrapeTimeouts& timeouts);

// The handler of the metrics path over the enabled scrapers, connecting with
// `dsn`. A request's `collect[]` values narrow the scrapers to those named
// (unknown names select nothing); without the parameter all run. Sets
// "X-Tarnix-Role-Port" and "X-Tarnix-Cluster-Id" when known. A node that
// cannot be reached still gets 200, with tarnix_up 0. Safe to serve many
// requests at once: each has its own Exporter and registry.
// Each request ends by its ScrapeDeadline.
platform::http::Handler NewMetricsHandler(collector::Metrics metrics,
                                          std::vector<collector::ScraperPtr> scrapers, node::DataSource dsn,
                                          ScrapeTimeouts timeouts = {});

// One scrape of the node at `dsn` answered on `w`, the way the metrics path
// answers (the contract of NewMetricsHandler): `scrapers` narrowed by the request's
// `collect[]` values, each run only on the roles it serves, self-metrics in
// `metrics`. The series of `process_wide` (the default registry on the
// metrics path; null for a probe, whose answer describes that probe only)
// are gathered first. The scrape's pool is closed before this returns. The
// answer is written by `deadline` (the Exporter's contract) with what was
// gathered by then.
void ServeScrape(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 const std::string& dsn, const std::vector<collector::ScraperPtr>& scrapers,
                 const collector::Metrics& metrics, platform::metrics::Gatherer* process_wide,
                 platform::Deadline deadline);

}  // namespace tarnix::handlers
