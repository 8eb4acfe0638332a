#include "tarnix_exporter/handlers/scrape.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "platform/log/log.h"
#include "platform/metrics/exposition.h"
#include "tarnix_exporter/collector/custom_collector.h"

namespace tarnix::handlers {

platform::Deadline ScrapeDeadline(const platform::http::Request& r, const RequestTimeouts& timeouts) {
  const std::string header = r.Header("X-Prometheus-Scrape-Timeout-Seconds");
  if (!header.empty()) {
    errno = 0;
    char* end = nullptr;
    const double seconds = std::strtod(header.c_str(), &end);
    if (errno == 0 && end == header.c_str() + header.size() && std::isfinite(seconds) && seconds > 0) {
      // Capped at a day: far beyond any scrape, and safe from overflow.
      const auto given = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(std::min(seconds, 86400.0)));
      return platform::Deadline::After(given - timeouts.offset);
    }
    LOG_DEBUG("ignoring X-Prometheus-Scrape-Timeout-Seconds \"" + header +
              "\": not a positive number of seconds");
  }
  if (timeouts.timeout.count() > 0) return platform::Deadline::After(timeouts.timeout);
  return platform::Deadline::None();
}

void ServeScrape(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 const std::string& dsn, const std::vector<collector::ScraperPtr>& scrapers,
                 const collector::Metrics& metrics, platform::metrics::Gatherer* process_wide,
                 platform::Deadline deadline, platform::WorkerPool* workers) {
  const std::vector<std::string> selected = r.Query().All("collect[]");
  LOG_DEBUG("collect query: " + platform::log::FormatList(selected));

  // Custom collectors come and go with their files.
  const std::vector<collector::ScraperPtr> enabled = collector::ExpandScrapers(scrapers);
  collector::StartErrorCounts(metrics, enabled);
  std::vector<collector::ScraperPtr> request_scrapers;
  if (selected.empty()) {
    request_scrapers = enabled;
  } else {
    const std::set<std::string> names(selected.begin(), selected.end());
    for (const collector::ScraperPtr& scraper : enabled) {
      if (names.count(scraper->Name())) request_scrapers.push_back(scraper);
    }
  }

  platform::metrics::Registry registry;
  auto scrape =
      std::make_shared<collector::RequestScrape>(dsn, std::move(request_scrapers), metrics, deadline, r.cancel,
                                                workers);
  if (platform::Error err = registry.Register(scrape); !err.ok()) {
    platform::http::WriteError(w, err.message());
    return;
  }

  const std::string role_port = scrape->ReadNodeFacts();
  if (!role_port.empty()) w.SetHeader("X-tarnix-role-port", role_port);
  if (!scrape->ClusterId().empty()) w.SetHeader("X-tarnix-cluster-id", scrape->ClusterId());

  if (process_wide == nullptr) {
    platform::metrics::ServeMetrics(registry, w, r);
    return;
  }
  platform::metrics::Gatherers gatherers({process_wide, &registry});
  platform::metrics::ServeMetrics(gatherers, w, r);
}

}  // namespace tarnix::handlers
