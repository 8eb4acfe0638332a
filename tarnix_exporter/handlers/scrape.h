// What the paths that scrape or ask the node on Prometheus's schedule share:
// the deadline of a request and one scrape answered the metrics-path way.
// The metrics, probe, role-port and discovery handlers use it; no handler
// includes another handler's header.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/worker_pool.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"

namespace tarnix::handlers {

// How long a request to the node may take, by the scrape flags: the metrics
// and probe paths' scrapes, and the role-port and discovery paths, which
// are held to the same bound. Prometheus tells its own scrape timeout in
// "X-Prometheus-Scrape-Timeout-Seconds"; the answer must be written a little
// before that (`offset`) to reach it in time. Without the header, `timeout`
// applies (0 = no deadline).
struct RequestTimeouts {
  std::chrono::milliseconds timeout{0};     // --scrape.timeout
  std::chrono::milliseconds offset{250};    // --scrape.timeout-offset
};

// The deadline of one scrape request, counted from now. A header that is not
// a positive number of seconds is ignored (logged at debug).
platform::Deadline ScrapeDeadline(const platform::http::Request& r, const RequestTimeouts& timeouts);

// One scrape of the node at `dsn` answered on `w`, the way the metrics path
// answers (the contract of NewMetricsHandler in metrics.h): `scrapers`
// narrowed by the request's `collect[]` values, each run only on the roles
// it serves, self-metrics in `metrics`. The series of `process_wide` (the
// default registry on the metrics path; null for a probe, whose answer
// describes that probe only) are gathered first. The scrape's pool is closed
// before this returns. The answer is written by `deadline` (the RequestScrape's
// contract) with what was gathered by then. The scrapers run on `workers`
// (DefaultScrapeWorkers when null).
void ServeScrape(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 const std::string& dsn, const std::vector<collector::ScraperPtr>& scrapers,
                 const collector::Metrics& metrics, platform::metrics::Gatherer* process_wide,
                 platform::Deadline deadline, platform::WorkerPool* workers);

}  // namespace tarnix::handlers
