#include "tarnix_exporter/collector/cache_flags.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "platform/base/duration.h"
#include "platform/log/log.h"
#include "tarnix_exporter/collector/custom_collector.h"
#include "tarnix_exporter/collector/result_cache.h"

namespace tarnix::collector {

namespace {

using std::chrono::milliseconds;

struct NamedDuration {
  std::string name;
  milliseconds duration{0};
};

platform::Result<NamedDuration> ParseNamedDuration(const std::string& flag, std::string_view value) {
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return platform::Error("--" + flag + " takes NAME=DURATION, e.g. info_schema.tables=5m, not \"" +
                           std::string(value) + "\"");
  }
  auto d = platform::ParseDuration(value.substr(eq + 1));
  if (!d.ok()) return platform::Error("--" + flag + " " + std::string(value) + ": " + d.error().message());
  if (d->count() < 0) return platform::Error("--" + flag + " " + std::string(value) + ": must not be negative");
  return NamedDuration{std::string(value.substr(0, eq)), *d};
}

platform::Result<std::map<std::string, milliseconds>> ByName(const std::string& flag,
                                                            const std::vector<std::string>& values) {
  std::map<std::string, milliseconds> out;
  for (const std::string& value : values) {
    auto parsed = ParseNamedDuration(flag, value);
    if (!parsed.ok()) return parsed.error();
    out[parsed->name] = parsed->duration;  // the last one given wins, as for any flag
  }
  return out;
}

}  // namespace

void DefineCacheFlags(platform::flags::FlagSet& flags, CacheFlags* f) {
  flags.Strings("collect.min-interval",
                "NAME=DURATION: run the scraper NAME (as in collect[], e.g. info_schema.tables or custom.app) at "
                "most once per DURATION, refreshed in the background, and serve its last result in between. "
                "Repeatable.",
                {}, &f->min_interval,
                [](std::string_view v) { return ParseNamedDuration("collect.min-interval", v).error(); });
  flags.Strings("collect.max-age",
                "NAME=DURATION: how long the last good result of a scraper with a minimum interval is served "
                "while its refreshes fail (default 3 times its interval). Repeatable.",
                {}, &f->max_age,
                [](std::string_view v) { return ParseNamedDuration("collect.max-age", v).error(); });
  flags.Duration("collect.refresh-timeout",
                 "How long a background refresh may run before it is cut and its statement stopped on the node.",
                 std::chrono::minutes(5), &f->refresh_timeout);
  flags.Int("collect.max-targets-cached",
            "Probe targets whose cached results are kept; the least recently probed is forgotten first.", 1000,
            &f->max_targets_cached);
  flags.Strings("collect.custom.files",
                "Custom collector files (GLOB, e.g. /etc/tarnix/custom/*.collector.yml), one collector each, "
                "served as scrapers named custom.<collector_name>. Repeatable.",
                {}, &f->custom_files);
}

namespace {

// When a scraper runs: every request (interval 0), or at most once per
// interval, its last good result served for up to max_age.
struct Plan {
  milliseconds interval{0};
  milliseconds max_age{0};
};

// The same rules for every scraper, built-in or custom, whenever one is
// made (a custom collector file read again included).
class Planner {
 public:
  Planner(std::map<std::string, milliseconds> intervals, std::map<std::string, milliseconds> max_ages,
          std::shared_ptr<ResultCache> cache)
      : intervals_(std::move(intervals)), max_ages_(std::move(max_ages)), cache_(std::move(cache)) {}

  // `file_default` is the interval a custom collector's file gives; the
  // flag overrides it.
  platform::Result<Plan> PlanFor(const std::string& name, milliseconds file_default) const {
    Plan p;
    auto it = intervals_.find(name);
    p.interval = it != intervals_.end() ? it->second : file_default;
    auto age = max_ages_.find(name);
    if (p.interval.count() == 0) {
      if (age != max_ages_.end()) {
        return platform::Error("--collect.max-age " + name + ": that scraper has no minimum interval");
      }
      return p;
    }
    p.max_age = age != max_ages_.end() ? age->second : 3 * p.interval;
    if (p.max_age < p.interval) {
      return platform::Error("--collect.max-age " + name + "=" + platform::FormatDuration(p.max_age) +
                             " is below its interval of " + platform::FormatDuration(p.interval));
    }
    return p;
  }

  ScraperPtr Make(const ScraperPtr& scraper, const Plan& p) const {
    if (p.interval.count() == 0) return scraper;
    // Checked as it runs, since the cache keeps its series for later scrapes.
    return std::make_shared<IntervalScraper>(std::make_shared<CheckedScraper>(scraper), p.interval, p.max_age,
                                             cache_);
  }

  static void Log(const std::string& name, const Plan& p) {
    if (p.interval.count() == 0) return;
    LOG_INFO("Scraper " + name + " runs at most every " + platform::FormatDuration(p.interval) +
             " in the background; its last good result is served for up to " + platform::FormatDuration(p.max_age));
  }

  const std::map<std::string, milliseconds>& intervals() const { return intervals_; }
  const std::map<std::string, milliseconds>& max_ages() const { return max_ages_; }

 private:
  const std::map<std::string, milliseconds> intervals_;
  const std::map<std::string, milliseconds> max_ages_;
  const std::shared_ptr<ResultCache> cache_;
};

// The scrapers and names PrepareScrapers has gathered so far.
struct Prepared {
  std::vector<ScraperPtr> scrapers;
  std::set<std::string> names;  // every scraper's, on or off
  std::set<std::string> on;
};

// The cache flags parsed and checked, with the one cache their scrapers share.
platform::Result<Planner> NewPlanner(const CacheFlags& f, const std::string& own_dsn) {
  auto intervals = ByName("collect.min-interval", f.min_interval);
  if (!intervals.ok()) return intervals.error();
  auto max_ages = ByName("collect.max-age", f.max_age);
  if (!max_ages.ok()) return max_ages.error();
  if (f.max_targets_cached < 1) {
    return platform::Error("--collect.max-targets-cached must be at least 1, not " +
                           std::to_string(f.max_targets_cached));
  }
  if (f.refresh_timeout.count() <= 0) return platform::Error("--collect.refresh-timeout must be above 0");

  ResultCacheOptions options;
  options.refresh_timeout = f.refresh_timeout;
  options.max_targets = static_cast<size_t>(f.max_targets_cached);
  options.pinned_target = own_dsn;
  return Planner(std::move(*intervals), std::move(*max_ages), std::make_shared<ResultCache>(std::move(options)));
}

platform::Error AddBuiltIns(std::vector<ScraperPtr> enabled, const Planner& planner, Prepared* out) {
  for (const ScraperPtr& scraper : enabled) {
    out->on.insert(scraper->Name());
    auto p = planner.PlanFor(scraper->Name(), milliseconds(0));
    if (!p.ok()) return p.error();
    Planner::Log(scraper->Name(), *p);
    out->scrapers.push_back(planner.Make(scraper, *p));
  }
  return {};
}

platform::Error AddCustomCollectors(const std::vector<std::string>& files, const Planner& planner,
                                    Prepared* out) {
  auto set = CustomCollectors::Open(files, [planner](const CustomScraperPtr& c) -> ScraperPtr {
    auto p = planner.PlanFor(c->Name(), c->def().min_interval);
    if (p.ok()) return planner.Make(c, *p);
    // Only a file read again can get here (start-up checks each below):
    // its collector is served without an interval rather than not at all.
    LOG_ERROR("custom collector file " + c->def().file + ": " + p.error().message());
    return c;
  });
  if (!set.ok()) return set.error().Wrap("custom collector file ");
  const std::vector<CustomScraperPtr> loaded = (*set)->Loaded();
  if (loaded.empty()) LOG_WARN("No custom collector file matches --collect.custom.files yet");
  for (const CustomScraperPtr& c : loaded) {
    const std::string name = c->Name();
    if (!out->names.insert(name).second) {
      return platform::Error("custom collector file " + c->def().file + ": collector " + name +
                             " has the name of another scraper");
    }
    out->on.insert(name);
    LOG_INFO(" " + name + " (" + c->def().file + ")");
    auto p = planner.PlanFor(name, c->def().min_interval);
    if (!p.ok()) return p.error();
    Planner::Log(name, *p);
  }
  out->scrapers.push_back(*set);
  return {};
}

// Every NAME the flags give must name a scraper; one that is off is warned of.
platform::Error CheckFlagNames(const Planner& planner, const Prepared& prepared) {
  const std::pair<std::string, const std::map<std::string, milliseconds>*> given[] = {
      {"--collect.min-interval", &planner.intervals()}, {"--collect.max-age", &planner.max_ages()}};
  for (const auto& [flag, values] : given) {
    for (const auto& [name, unused] : *values) {
      if (prepared.names.count(name) == 0) {
        return platform::Error(flag + " names \"" + name +
                               "\", which is no scraper; use a name of collect[], e.g. info_schema.tables or "
                               "custom.<collector_name>");
      }
      if (prepared.on.count(name) == 0) {
        LOG_WARN(flag + " names \"" + name + "\", which is disabled: the setting has no effect until --collect." +
                 name + " is on");
      }
    }
  }
  return {};
}

}  // namespace

platform::Result<std::vector<ScraperPtr>> PrepareScrapers(std::vector<ScraperPtr> enabled,
                                                          const std::vector<std::pair<ScraperPtr, bool>>& registry,
                                                          const CacheFlags& f, const std::string& own_dsn) {
  auto planner = NewPlanner(f, own_dsn);
  if (!planner.ok()) return planner.error();
  Prepared prepared;
  for (const auto& [scraper, unused] : registry) prepared.names.insert(scraper->Name());
  if (platform::Error err = AddBuiltIns(std::move(enabled), *planner, &prepared); !err.ok()) return err;
  if (!f.custom_files.empty()) {
    if (platform::Error err = AddCustomCollectors(f.custom_files, *planner, &prepared); !err.ok()) return err;
  }
  if (platform::Error err = CheckFlagNames(*planner, prepared); !err.ok()) return err;
  return std::move(prepared.scrapers);
}

}  // namespace tarnix::collector
