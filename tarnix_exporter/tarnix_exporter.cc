// tarnix_exporter: serves a Tarnix node's metrics, samples, topology and role
// over HTTP. Start-up is single-threaded and fixes every setting; serving
// only reads them.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/flags/flags.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/instrument.h"
#include "platform/metrics/registry.h"
#include "platform/version/version.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/handlers/discovery.h"
#include "tarnix_exporter/handlers/probe.h"
#include "tarnix_exporter/metrics_handler.h"
#include "tarnix_exporter/mycnf.h"
#include "tarnix_exporter/redact.h"
#include "tarnix_exporter/sample_handlers.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix {
namespace {

namespace metrics = platform::metrics;

constexpr char kProgram[] = "tarnix_exporter";

// The build-information gauge: one constant series, value 1.
class BuildInfoCollector : public metrics::Collector {
 public:
  BuildInfoCollector()
      : desc_(metrics::Desc::New(
            metrics::BuildFQName(kProgram, "", "build_info"),
            platform::version::BuildInfoHelp(kProgram),
            std::vector<std::string>(platform::version::kBuildInfoLabels.begin(),
                                     platform::version::kBuildInfoLabels.end()))) {}
  void Describe(metrics::DescSink& sink) override { sink.Send(desc_); }
  void Collect(metrics::MetricSink& sink) override {
    const auto values = platform::version::BuildInfoLabelValues();
    sink.Send(metrics::NewConstMetric(desc_, metrics::ValueType::kGauge, 1,
                                      std::vector<std::string>(values.begin(), values.end())));
  }

 private:
  metrics::DescPtr desc_;
};

std::string BaseName(const char* path) {
  std::string p = path ? path : kProgram;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void Mount(platform::http::Router& router, const std::string& path, platform::http::Handler h) {
  if (platform::Error err = router.Handle(path, std::move(h))) {
    LOG_FATAL("Error mounting path \"" + path + "\": " + err.message() +
              "; give every path flag a distinct, non-empty value");
  }
}

// The flags of the paths that let one exporter serve a whole cluster.
struct ClusterFlags {
  std::string probe_path;
  std::string discovery_path;
  std::string allowed_targets;
  int64_t max_concurrent = 0;
};

void DefineClusterFlags(platform::flags::FlagSet& flags, ClusterFlags* f) {
  flags.String("web.probe-path",
               "Path under which to scrape any node of the cluster: "
               "?target=HOST:PORT[&auth_module=SECTION].",
               "/probe", &f->probe_path);
  flags.String("web.discovery-path",
               "Path under which to list the cluster's nodes for Prometheus HTTP service "
               "discovery (served by an exporter of the master aggregator).",
               "/discovery", &f->discovery_path);
  flags.String("probe.allowed-targets",
               "Targets a probe may name besides the nodes the cluster lists: host patterns "
               "(\"*.db.example.com\") and address ranges (\"10.0.0.0/8\"), separated by commas.",
               "", &f->allowed_targets, [](std::string_view value) {
                 auto parsed = TargetAllowList::Parse(value);
                 return parsed.ok() ? platform::Error() : parsed.error();
               });
  flags.Int("probe.max-concurrent",
            "Probes running at once; one more is answered 503 at once.", 40,
            &f->max_concurrent);
}

// Mounts the probe and discovery paths. Probes log in with the credentials
// of DATA_SOURCE_NAME when it is set, else of the option file's section; an
// auth_module names another section of the option file.
void MountClusterPaths(platform::http::Router& router, const ClusterFlags& f,
                       const std::string& dsn, bool dsn_from_env, const std::string& mycnf,
                       const std::string& section, std::vector<collector::ScraperPtr> scrapers) {
  if (f.max_concurrent < 1) {
    LOG_FATAL("--probe.max-concurrent must be at least 1, not " +
              std::to_string(f.max_concurrent));
  }
  std::shared_ptr<const platform::ini::File> file;
  if (auto loaded = platform::ini::File::Load(mycnf); loaded.ok()) {
    file = std::make_shared<const platform::ini::File>(std::move(loaded).value());
  } else {
    LOG_INFO("Probes cannot use auth_module: " + loaded.error().message());
  }
  auto membership = std::make_shared<ClusterMembership>(
      [dsn](platform::Deadline) { return ReadClusterNodesAt(dsn); });

  ProbeConfig probe;
  probe.scrapers = std::move(scrapers);
  probe.credentials = std::make_shared<const ProbeCredentials>(
      dsn_from_env ? std::optional<std::string>(dsn) : std::nullopt, std::move(file), mycnf,
      section);
  probe.allowed = TargetAllowList::Parse(f.allowed_targets).value();  // checked by the flag
  probe.membership = membership;
  probe.max_concurrent = static_cast<int>(std::min<int64_t>(f.max_concurrent, 1 << 20));
  Mount(router, f.probe_path,
        metrics::InstrumentHandler("probe", NewProbeHandler(std::move(probe)),
                                   metrics::DefaultRegistry()));
  Mount(router, f.discovery_path, NewDiscoveryHandler(dsn, std::move(membership)));
}

// Allocator settings for a process whose work is one burst of allocation per
// metrics request: tens of thousands of series, then a body of megabytes.
//  - One arena: every scraper runs on a thread of its own, and with glibc's
//    default of one arena per thread each arena keeps its own free memory,
//    so a large request left several copies of its peak resident (231 MiB
//    instead of 74 MiB for 80,000 series). The threads mostly wait on the
//    node, so they rarely contend for the one arena's lock.
//  - No mmap below 64 MiB and no trimming below 256 MiB: otherwise the
//    request's multi-megabyte vectors and body go to the kernel and back on
//    every request, and touching them afresh (page faults) cost about two
//    thirds of a large request's CPU. The price is that memory once used by
//    a large request stays resident for the next one.
void TuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

int Main(int argc, char** argv) {
  TuneAllocator();
  // Program initialization: package flags first, then this program's own.
  platform::flags::FlagSet flags(BaseName(argv[0]));
  sampler::DefineFlags(flags);
  collector::DefineFlags(flags);

  std::string listenAddress, metricPath, samplesPath, hostsPath, configMycnf, configSection;
  flags.String("web.listen-address", "Address to listen on for web interface and telemetry.",
               ":9104", &listenAddress);
  flags.String("web.telemetry-path", "Path under which to expose metrics.", "/metrics",
               &metricPath);
  flags.String("web.samples-path",
               "Path under which to expose information blobs (activities, pipelines, events, "
               "queries, etc.).",
               "/samples", &samplesPath);
  flags.String("web.hosts-path",
               "Path under which to expose information where the node fits in the cluster "
               "topology.",
               "/cluster", &hostsPath);
  flags.String("config.my-cnf", "Path to .my.cnf file to read Tarnix credentials from.",
               "/etc/tarnix/tarnix_exporter.cnf", &configMycnf);
  flags.String("config.section", "Section of .my.cnf to read Tarnix credentials from.", "client",
               &configSection);
  ClusterFlags clusterFlags;
  DefineClusterFlags(flags, &clusterFlags);

  const auto scrapers = collector::ScraperRegistry();
  const auto samplers = sampler::SamplerRegistry();
  if (platform::Error err =
          metrics::DefaultRegistry().Register(std::make_shared<BuildInfoCollector>())) {
    LOG_FATAL("Error registering the build information gauge: " + err.message());
  }

  // Start-up.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  LOG_INFO("Arguments: " + platform::log::FormatList(arguments));

  // Arrays, not vector<bool>: the flag parser keeps a pointer to each value.
  std::unique_ptr<bool[]> scraper_on(new bool[scrapers.size()]);
  for (size_t i = 0; i < scrapers.size(); ++i) {
    flags.Bool("collect." + scrapers[i].first->Name(), scrapers[i].first->Help(),
               scrapers[i].second, &scraper_on[i]);
  }
  std::unique_ptr<bool[]> sampler_on(new bool[samplers.size()]);
  for (size_t i = 0; i < samplers.size(); ++i) {
    flags.Bool("sample." + samplers[i].first->Name(), samplers[i].first->Help(),
               samplers[i].second, &sampler_on[i]);
  }
  std::string logLevel, logFormat;
  flags.String("log.level",
               "Only log messages with the given severity or above. Valid levels: [debug, info, "
               "warn, error, fatal]",
               "info", &logLevel, platform::log::ValidateLevel);
  flags.String("log.format",
               "Set the log target and format. Example: \"logger:syslog?appname=bob&local=7\" or "
               "\"logger:stdout?json=true\"",
               "logger:stderr", &logFormat, platform::log::ValidateFormat);
  flags.AddAction("version", "Show application version.", [](std::ostream& out) {
    out << platform::version::VersionText(kProgram) << "\n";
  });

  flags.ParseOrExit(argc, argv);
  if (platform::Error err = platform::log::Configure(logLevel, logFormat)) {
    // The validators accepted both values, so this is a failure of the target
    // itself (for example no system log to connect to).
    std::cerr << BaseName(argv[0]) << ": error: " << err.message() << ", try --help\n";
    return 1;
  }

  const std::string landingPage = BuildLandingPage(metricPath, samplesPath, hostsPath);
  LOG_INFO(std::string("Starting tarnix_exporter ") + platform::version::Summary());
  LOG_INFO("Build context " + platform::version::BuildContext());

  std::string dsn;
  const char* env = std::getenv("DATA_SOURCE_NAME");
  const bool dsnFromEnv = env != nullptr && *env != '\0';
  if (dsnFromEnv) {
    dsn = env;
  } else {
    auto composed = parseMycnf(configMycnf, configSection);
    if (!composed.ok()) LOG_FATAL(composed.error().message());
    dsn = *composed;
  }
  LOG_INFO("DSN: " + WithoutPassword(dsn));

  platform::http::Router router;

  LOG_INFO("Enabled scrapers:");
  std::vector<collector::ScraperPtr> enabledScrapers;
  for (size_t i = 0; i < scrapers.size(); ++i) {
    if (!scraper_on[i]) continue;
    LOG_INFO(" --collect." + scrapers[i].first->Name());
    enabledScrapers.push_back(scrapers[i].first);
  }
  collector::scrapeDurationDesc();
  MountClusterPaths(router, clusterFlags, dsn, dsnFromEnv, configMycnf, configSection,
                    enabledScrapers);
  Mount(router, metricPath,
        metrics::InstrumentHandler(
            "metrics", newHandler(collector::NewMetrics(), std::move(enabledScrapers), dsn),
            metrics::DefaultRegistry()));

  LOG_INFO("Enabled samplers:");
  std::vector<sampler::SamplerPtr> enabledSamplers;
  for (size_t i = 0; i < samplers.size(); ++i) {
    if (!sampler_on[i]) continue;
    LOG_INFO(" --sample." + samplers[i].first->Name());
    enabledSamplers.push_back(samplers[i].first->Init(dsn));
  }
  Mount(router, samplesPath, NewSamplesHandler(dsn, std::move(enabledSamplers)));
  Mount(router, hostsPath, NewHostsHandler(dsn));
  Mount(router, "/roleport", NewRolePortHandler(dsn));
  Mount(router, "/", NewLandingPageHandler(landingPage));

  LOG_INFO("Listening on " + listenAddress);
  platform::http::Server server;
  platform::Error err = server.Listen(listenAddress);
  if (!err) {
    err = server.Serve([&router](platform::http::ResponseWriter& w,
                                 const platform::http::Request& r) { router.Serve(w, r); });
  }
  LOG_FATAL(err.ok() ? std::string("server stopped") : err.message());
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
