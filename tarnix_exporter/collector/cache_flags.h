// The command line of scrapers on their own interval and of custom
// collectors, and the scraper list that requests use once both apply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

// Written by the flag parser at start-up, read afterwards.
struct CacheFlags {
  std::vector<std::string> min_interval;  // --collect.min-interval NAME=DURATION, each as given
  std::vector<std::string> max_age;       // --collect.max-age NAME=DURATION
  std::chrono::milliseconds refresh_timeout{std::chrono::minutes(5)};
  int64_t max_targets_cached = 1000;
  std::vector<std::string> custom_files;  // --collect.custom.files GLOB
};

// Defines collect.min-interval, collect.max-age (both repeatable),
// collect.refresh-timeout, collect.max-targets-cached and
// collect.custom.files (repeatable), bound to `f`, which must outlive the
// parse.
void DefineCacheFlags(platform::flags::FlagSet& flags, CacheFlags* f);

// The scrapers requests run: `enabled` (the built-in scrapers that are on)
// followed by the custom collectors of --collect.custom.files, which stay
// current as their files change. Each scraper with a minimum interval is
// served through one cache shared by the metrics and probe paths, keyed by
// connection string, with `own_dsn` (the exporter's own node) never
// forgotten. `registry` is ScraperRegistry(): every built-in scraper, on or off. Logs the custom
// collectors and the intervals. Fails, for start-up to stop, on a custom
// file that cannot be read or is refused, a NAME that names no scraper, an
// interval or maximum age that is negative, a maximum age below its interval
// or without one, and a --collect.max-targets-cached below 1.
platform::Result<std::vector<ScraperPtr>> PrepareScrapers(std::vector<ScraperPtr> enabled,
                                                          const std::vector<std::pair<ScraperPtr, bool>>& registry,
                                                          const CacheFlags& f, const std::string& own_dsn);

}  // namespace tarnix::collector
