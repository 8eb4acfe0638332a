#include "tarnix_exporter/collector/interval_scraper.h"

#include <utility>

namespace tarnix::collector {

IntervalScraper::IntervalScraper(ScraperPtr inner, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds max_age, std::shared_ptr<ResultCache> cache)
    : inner_(std::move(inner)), interval_(interval), max_age_(max_age), cache_(std::move(cache)) {}

}  // namespace tarnix::collector
