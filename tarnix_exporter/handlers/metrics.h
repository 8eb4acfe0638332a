// The metrics path: one Exporter per request, gathered together with the
// process-wide default registry and answered in the negotiated format.
#pragma once

#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/http/response.h"
#include "platform/metrics/registry.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"

namespace tarnix::handlers {

// The handler of the metrics path over the enabled scrapers, connecting with
// `dsn`. A request's `collect[]` values narrow the scrapers to those named
// (unknown names select nothing); without the parameter all run. Sets
// "X-Tarnix-Role-Port" and "X-Tarnix-Cluster-Id" when known. A node that
// cannot be reached still gets 200, with tarnix_up 0. Safe to serve many
// requests at once: each has its own Exporter and registry.
platform::http::Handler NewMetricsHandler(collector::Metrics metrics,
                                          std::vector<collector::ScraperPtr> scrapers, std::string dsn);

// One scrape of the node at `dsn` answered on `w`, the way the metrics path
// answers (the contract of NewMetricsHandler): `scrapers` narrowed by the request's
// `collect[]` values, each run only on the roles it serves, self-metrics in
// `metrics`. The series of `process_wide` (the default registry on the
// metrics path; null for a probe, whose answer describes that probe only)
// are gathered first. The scrape's pool is closed before this returns.
// `deadline` is not consulted yet; callers pass the request's.
void ServeScrape(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 const std::string& dsn, const std::vector<collector::ScraperPtr>& scrapers,
                 const collector::Metrics& metrics, platform::metrics::Gatherer* process_wide,
                 platform::Deadline deadline);

}  // namespace tarnix::handlers
