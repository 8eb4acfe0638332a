// IntervalScraper: the scraper that tells a RequestScrape to serve another
// scraper through a ResultCache (result_cache.h) instead of running it at
// every scrape.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/metrics/collector.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ResultCache;

// Serves `inner` from `cache`, refreshed at most once per `interval`. A
// RequestScrape recognises it and serves the cached result instead of running
// the scraper; Scrape itself just runs `inner`.
class IntervalScraper : public Scraper {
 public:
  // REQUIRES: interval > 0, max_age >= interval.
  IntervalScraper(ScraperPtr inner, std::chrono::milliseconds interval,
                  std::chrono::milliseconds max_age, std::shared_ptr<ResultCache> cache);

  std::string Help() const override { return inner_->Help(); }
  std::string Name() const override { return inner_->Name(); }
  bool RunOnRole(Role role) const override { return inner_->RunOnRole(role); }
  platform::Error Scrape(platform::sql::Pool& db,
                         platform::metrics::MetricSink& ch) const override {
    return inner_->Scrape(db, ch);
  }
  bool ServesPartialResults() const override { return inner_->ServesPartialResults(); }
  const IntervalScraper* AsInterval() const override { return this; }

  const ScraperPtr& inner() const { return inner_; }
  std::chrono::milliseconds interval() const { return interval_; }
  std::chrono::milliseconds max_age() const { return max_age_; }
  ResultCache& cache() const { return *cache_; }

 private:
  const ScraperPtr inner_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds max_age_;
  const std::shared_ptr<ResultCache> cache_;
};

}  // namespace tarnix::collector
