// The metrics path: one RequestScrape per request, gathered together with the
// process-wide default registry and answered in the negotiated format.
#pragma once

#include <vector>

#include "platform/base/worker_pool.h"
#include "platform/http/response.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/handlers/scrape.h"
#include "tarnix_exporter/node/data_source.h"

namespace tarnix::handlers {

// The handler of the metrics path over the enabled scrapers, connecting with
// `dsn`. A request's `collect[]` values narrow the scrapers to those named
// (unknown names select nothing); without the parameter all run. Sets
// "X-Tarnix-Role-Port" and "X-Tarnix-Cluster-Id" when known. A node that
// cannot be reached still gets 200, with tarnix_up 0. Safe to serve many
// requests at once: each has its own RequestScrape and registry.
// Each request ends by its ScrapeDeadline. Its scrapers run on `workers`
// (ServeScrape), which outlives the handler.
platform::http::Handler NewMetricsHandler(collector::Metrics metrics,
                                          std::vector<collector::ScraperPtr> scrapers, node::DataSource dsn,
                                          RequestTimeouts timeouts = {}, platform::WorkerPool* workers = nullptr);

}  // namespace tarnix::handlers
