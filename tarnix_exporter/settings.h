// Everything the command line fixes, and the text that --help-long and the
// manual page show beyond the flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/flags/flags.h"
#include "tarnix_exporter/collector/cache_flags.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/handlers/scrape.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/web.h"

namespace tarnix {

inline constexpr char kProgram[] = "tarnix_exporter";

using ScraperList = std::vector<std::pair<collector::ScraperPtr, bool>>;
using SamplerList = std::vector<std::pair<sampler::SamplerPtr, bool>>;

// The flags of the paths that let one exporter serve a whole cluster.
struct ClusterFlags {
  std::string probe_path;
  std::string discovery_path;
  std::string allowed_targets;
  int64_t max_concurrent = 0;
};

// The flag parser keeps a pointer to each field, so a Settings stays where it
// was made until parsing is over.
struct Settings {
  std::vector<std::string> listen_addresses;  // --web.listen-address, each value given
  bool systemd_socket = false;
  std::string metric_path, samples_path, cluster_info_path, config_mycnf, config_section;
  std::string log_level, log_format;
  WebFlags web;
  ClusterFlags cluster;
  handlers::RequestTimeouts request_timeouts;
  collector::CacheFlags cache;
  std::chrono::milliseconds samples_timeout{0};
  int64_t samples_max_concurrent = 0;
  // Arrays, not vector<bool>: the flag parser keeps a pointer to each value.
  std::unique_ptr<bool[]> scraper_on, sampler_on;
};

// Where the connection string comes from and what each HTTP path serves,
// named by the paths' flags' defaults.
void DescribeForManual(platform::flags::FlagSet& flags);

// Defines every flag, package flags first, then this program's own, in the
// order the usage text shows them; one --collect.NAME and --sample.NAME per
// entry of `scrapers` and `samplers`.
void DefineFlags(platform::flags::FlagSet& flags, Settings& s, const ScraperList& scrapers,
                 const SamplerList& samplers);

}  // namespace tarnix
