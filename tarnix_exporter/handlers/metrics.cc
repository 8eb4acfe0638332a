#include "tarnix_exporter/handlers/metrics.h"

#include <utility>

#include "platform/metrics/registry.h"

namespace tarnix::handlers {

platform::http::Handler NewMetricsHandler(collector::Metrics metrics,
                                          std::vector<collector::ScraperPtr> scrapers, node::DataSource dsn,
                                          RequestTimeouts timeouts, platform::WorkerPool* workers) {
  return [metrics = std::move(metrics), scrapers = std::move(scrapers), dsn = std::move(dsn), timeouts, workers](
             platform::http::ResponseWriter& w, const platform::http::Request& r) {
    ServeScrape(w, r, dsn.Get(), scrapers, metrics, &platform::metrics::DefaultRegistry(),
                ScrapeDeadline(r, timeouts), workers);
  };
}

}  // namespace tarnix::handlers
