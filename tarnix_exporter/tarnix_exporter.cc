// tarnix_exporter: serves a Tarnix node's metrics, samples, topology and role
// over HTTP. Start-up is single-threaded and fixes every setting; serving
// only reads them.
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/flags/flags.h"
#include "platform/http/request_cap.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/instrument.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/value.h"
#include "platform/version/version.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/metrics_handler.h"
#include "tarnix_exporter/mycnf.h"
#include "tarnix_exporter/redact.h"
#include "tarnix_exporter/sample_handlers.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/web.h"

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
  WebFlags web;
  DefineWebFlags(flags, &web);
  flags.String("config.my-cnf", "Path to .my.cnf file to read Tarnix credentials from.",
               "/etc/tarnix/tarnix_exporter.cnf", &configMycnf);
  flags.String("config.section", "Section of .my.cnf to read Tarnix credentials from.", "client",
               &configSection);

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

  auto serverOptions = web.ServerOptions();
  if (!serverOptions.ok()) LOG_FATAL(serverOptions.error().message());
  LOG_DEBUG("Open files limit: " + std::to_string(RaiseOpenFilesLimit()));
  auto rejected = std::make_shared<metrics::Counter>(metrics::Opts{
      "tarnix_exporter", "http", "requests_rejected_total",
      "Requests answered 503 at once because --web.max-requests requests were already in progress.", {}});
  if (platform::Error err = metrics::DefaultRegistry().Register(rejected); !err.ok()) {
    LOG_FATAL("Error registering the rejected requests counter: " + err.message());
  }
  // Every path that talks to the node counts against one cap; the landing
  // page never does.
  const platform::http::RequestCap cap(static_cast<size_t>(web.max_requests), [rejected] { rejected->Inc(); });

  const std::string landingPage = BuildLandingPage(metricPath, samplesPath, hostsPath);
  LOG_INFO(std::string("Starting tarnix_exporter ") + platform::version::Summary());
  LOG_INFO("Build context " + platform::version::BuildContext());

  std::string dsn;
  if (const char* env = std::getenv("DATA_SOURCE_NAME"); env != nullptr && *env != '\0') {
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
  Mount(router, metricPath,
        metrics::InstrumentHandler(
            "metrics", cap.Wrap(newHandler(collector::NewMetrics(), std::move(enabledScrapers), dsn)),
            metrics::DefaultRegistry()));

  LOG_INFO("Enabled samplers:");
  std::vector<sampler::SamplerPtr> enabledSamplers;
  for (size_t i = 0; i < samplers.size(); ++i) {
    if (!sampler_on[i]) continue;
    LOG_INFO(" --sample." + samplers[i].first->Name());
    enabledSamplers.push_back(samplers[i].first->Init(dsn));
  }
  Mount(router, samplesPath, cap.Wrap(NewSamplesHandler(dsn, std::move(enabledSamplers))));
  Mount(router, hostsPath, cap.Wrap(NewHostsHandler(dsn)));
  Mount(router, "/roleport", cap.Wrap(NewRolePortHandler(dsn)));
  Mount(router, "/", NewLandingPageHandler(landingPage));

  LOG_INFO("Listening on " + listenAddress);
  platform::http::Server server(*serverOptions);
  platform::Error err = server.Listen(listenAddress);
  if (err.ok()) {
    err = ServeUntilSignal(server, [&router](platform::http::ResponseWriter& w,
                                             const platform::http::Request& r) { router.Serve(w, r); });
  }
  if (!err.ok()) LOG_FATAL(err.message());
  return 0;
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
