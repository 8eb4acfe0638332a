// tarnix_exporter: serves a Tarnix node's metrics, samples, topology and role
// over HTTP. Start-up is single-threaded and fixes every setting; serving
// only reads them.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/allocator.h"
#include "platform/base/thread_annotations.h"
#include "platform/flags/flags.h"
#include "platform/http/request_cap.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/instrument.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/value.h"
#include "platform/version/version.h"
#include "tarnix_exporter/collector/cache_flags.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/collector/variable_desc_cache.h"
#include "tarnix_exporter/handlers/hosts.h"
#include "tarnix_exporter/handlers/landing_page.h"
#include "tarnix_exporter/handlers/metrics.h"
#include "tarnix_exporter/handlers/role_port.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/handlers/discovery.h"
#include "tarnix_exporter/handlers/probe.h"
#include "tarnix_exporter/mycnf.h"
#include "tarnix_exporter/redact.h"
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
  if (platform::Error err = router.Handle(path, std::move(h)); !err.ok()) {
    LOG_FATAL("Error mounting path \"" + path + "\": " + err.message() +
              "; give every path flag a distinct, non-empty value");
  }
}

// What --help-long and the manual page tell beyond the flags: where the
// connection string comes from and what each HTTP path serves. The paths are
// named by their flags' defaults.
void DescribeForManual(platform::flags::FlagSet& flags) {
  flags.SetAbout(
      "Prometheus exporter for one node of a Tarnix cluster",
      "tarnix_exporter runs beside one node of a Tarnix cluster and answers HTTP requests about it. "
      "On each metrics request it connects to the node, finds its role (master aggregator, child "
      "aggregator or leaf), runs the statements that suit that role and answers in the Prometheus "
      "exposition format. It also streams samples of the node's information-schema tables, the "
      "cluster topology and the node's role.\n\n"
      "The account it logs in with needs to read the information schema only; the exporter never "
      "writes. The password is never logged.");
  flags.AddHelpSection(
      {"Environment",
       "",
       {{"DATA_SOURCE_NAME",
         "The connection string, e.g. user:password@tcp(host:3306)/information_schema or "
         "user:password@unix(/path/to/socket)/information_schema. When it is unset or empty, the "
         "credentials come from the option file."}}});
  flags.AddHelpSection(
      {"Files",
       "",
       {{"/etc/tarnix/tarnix_exporter.cnf",
         "The option file read when DATA_SOURCE_NAME is unset (--config.my-cnf), section [client] "
         "(--config.section): keys user, password, host, port, socket, ssl-ca, ssl-cert, ssl-key. "
         "It holds a password: keep it readable by the exporter only."},
        {"/etc/default/tarnix_exporter",
         "Extra flags for the packaged service, in the variable ARGS."}}});
  flags.AddHelpSection(
      {"HTTP paths",
       "",
       {{"/metrics",
         "Metrics of the node and of the exporter (--web.telemetry-path). Parameters collect[] "
         "narrow the scrapers, e.g. /metrics?collect[]=info_schema.processlist."},
        {"/samples",
         "Sample lines of the enabled samplers, one record a line (--web.samples-path)."},
        {"/cluster", "The cluster topology as sample lines (--web.hosts-path)."},
        {"/roleport", "The node's role and port, e.g. ma:3306."},
        {"/probe",
         "Metrics of any node of the cluster, as the metrics path gives them for this one "
         "(--web.probe-path): ?target=HOST:PORT[&auth_module=SECTION]."},
        {"/discovery",
         "The cluster's nodes as a Prometheus HTTP service-discovery document, asked of the master "
         "aggregator's exporter (--web.discovery-path)."},
        {"/", "A landing page with links to the paths above."}}});
  flags.AddHelpSection(
      {"Exit status",
       "0 after --help, --help-long, --help-man or --version; 1 on a command-line error or when "
       "the exporter cannot start (no credentials, address in use).",
       {}});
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
                       const std::string& section, std::vector<collector::ScraperPtr> scrapers,
                       const handlers::ScrapeTimeouts& timeouts, const platform::http::RequestCap& cap) {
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
      [dsn](platform::Deadline deadline) { return ReadClusterNodesAt(dsn, deadline); });

  ProbeConfig probe;
  probe.scrapers = std::move(scrapers);
  probe.credentials = std::make_shared<const ProbeCredentials>(
      dsn_from_env ? std::optional<std::string>(dsn) : std::nullopt, std::move(file), mycnf,
      section);
  probe.allowed = TargetAllowList::Parse(f.allowed_targets).value();  // checked by the flag
  probe.membership = membership;
  probe.max_concurrent = static_cast<int>(std::min<int64_t>(f.max_concurrent, 1 << 20));
  probe.timeouts = timeouts;
  Mount(router, f.probe_path,
        metrics::InstrumentHandler("probe", cap.Wrap(NewProbeHandler(std::move(probe))),
                                   metrics::DefaultRegistry()));
  Mount(router, f.discovery_path, cap.Wrap(NewDiscoveryHandler(dsn, std::move(membership), timeouts)));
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
//    thirds of a large request's CPU. The price, memory once used by a large
//    request staying resident, is paid back by IdleTrimmer once the process
//    has gone quiet.
void TuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// Returns the memory a large request freed to the kernel once the process has
// been quiet (under 10 ms of CPU in each of three 10 s periods): scrapes up to
// 30 s apart keep their pages, and a process left alone after a burst shrinks
// back within 40 s (measured: from 32.5 to 8.3 MiB after 20,000-row requests,
// from 53.7 to 8.6 MiB after a master with 10,000 tables). The bytes in use
// are no sign of quiet: between two requests they are back at their base.
class IdleTrimmer {
 public:
  IdleTrimmer() : thread_([this] { Run(); }) {}
  ~IdleTrimmer() EXCLUDES(mu_) {
    {
      platform::MutexLock lock(&mu_);
      stop_ = true;
    }
    wake_.Signal();
    thread_.join();
  }
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  static constexpr auto kPeriod = std::chrono::seconds(10);
  static constexpr int kQuietPeriods = 3;
  static constexpr double kQuietCpuSeconds = 0.010;  // per period
  static constexpr size_t kMinFree = 4 << 20;        // less is not worth a trim

  static double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  void Run() EXCLUDES(mu_) {
    // Signals are for the server's watcher, which blocks them only in the
    // threads started after it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    double last_cpu = CpuSeconds();
    int quiet = 0;
    bool trimmed = false;
    platform::MutexLock lock(&mu_);
    while (!wake_.WaitFor(&mu_, kPeriod, [this] {
      mu_.AssertHeld();
      return stop_;
    })) {
      const double cpu = CpuSeconds();
      if (cpu - last_cpu < kQuietCpuSeconds) {
        ++quiet;
      } else {
        quiet = 0;
        trimmed = false;
      }
      last_cpu = cpu;
      if (quiet >= kQuietPeriods && !trimmed) {
        // The Descs a node with very many names left cached go first; a
        // usual node's stay, so the next scrape finds them.
        collector::VariableDescCache::ReleaseIdle();
        if (platform::AllocatorFigures().fordblks >= kMinFree) malloc_trim(0);
        trimmed = true;
      }
    }
  }

  platform::Mutex mu_;
  platform::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Everything the command line fixes. The flag parser keeps a pointer to each
// field, so a Settings stays where it was made until parsing is over.
struct Settings {
  std::string listenAddress, metricPath, samplesPath, hostsPath, configMycnf, configSection;
  std::string logLevel, logFormat;
  WebFlags web;
  ClusterFlags cluster;
  handlers::ScrapeTimeouts scrapeTimeouts;
  collector::CacheFlags cache;
  std::chrono::milliseconds samplesTimeout{0};
  // Arrays, not vector<bool>: the flag parser keeps a pointer to each value.
  std::unique_ptr<bool[]> scraperOn, samplerOn;
};

using ScraperList = std::vector<std::pair<collector::ScraperPtr, bool>>;
using SamplerList = std::vector<std::pair<sampler::SamplerPtr, bool>>;

// Defines every flag, package flags first, then this program's own, in the
// order the usage text shows them.
void DefineFlags(platform::flags::FlagSet& flags, Settings& s, const ScraperList& scrapers,
                 const SamplerList& samplers) {
  sampler::DefineFlags(flags);
  collector::DefineFlags(flags);
  collector::DefineCacheFlags(flags, &s.cache);

  flags.String("web.listen-address", "Address to listen on for web interface and telemetry.",
               ":9104", &s.listenAddress);
  flags.String("web.telemetry-path", "Path under which to expose metrics.", "/metrics",
               &s.metricPath);
  flags.String("web.samples-path",
               "Path under which to expose information blobs (activities, pipelines, events, "
               "queries, etc.).",
               "/samples", &s.samplesPath);
  flags.String("web.hosts-path",
               "Path under which to expose information where the node fits in the cluster "
               "topology.",
               "/cluster", &s.hostsPath);
  DefineWebFlags(flags, &s.web);
  flags.Duration("scrape.timeout",
                 "Deadline of a metrics request without an X-Prometheus-Scrape-Timeout-Seconds header; "
                 "0s for none.",
                 std::chrono::milliseconds(0), &s.scrapeTimeouts.timeout);
  flags.Duration("scrape.timeout-offset",
                 "Subtracted from the X-Prometheus-Scrape-Timeout-Seconds header, so that the answer "
                 "reaches Prometheus before it gives up.",
                 std::chrono::milliseconds(250), &s.scrapeTimeouts.offset);
  flags.Duration("samples.timeout",
                 "Deadline of a request on the samples and hosts paths; 0s for none.",
                 std::chrono::milliseconds(0), &s.samplesTimeout);
  flags.String("config.my-cnf", "Path to .my.cnf file to read Tarnix credentials from.",
               "/etc/tarnix/tarnix_exporter.cnf", &s.configMycnf);
  flags.String("config.section", "Section of .my.cnf to read Tarnix credentials from.", "client",
               &s.configSection);
  DefineClusterFlags(flags, &s.cluster);

  s.scraperOn.reset(new bool[scrapers.size()]);
  for (size_t i = 0; i < scrapers.size(); ++i) {
    flags.Bool("collect." + scrapers[i].first->Name(), scrapers[i].first->Help(),
               scrapers[i].second, &s.scraperOn[i]);
  }
  s.samplerOn.reset(new bool[samplers.size()]);
  for (size_t i = 0; i < samplers.size(); ++i) {
    flags.Bool("sample." + samplers[i].first->Name(), samplers[i].first->Help(),
               samplers[i].second, &s.samplerOn[i]);
  }
  flags.String("log.level",
               "Only log messages with the given severity or above. Valid levels: [debug, info, "
               "warn, error, fatal]",
               "info", &s.logLevel, platform::log::ValidateLevel);
  flags.String("log.format",
               "Set the log target and format. Example: \"logger:syslog?appname=bob&local=7\" or "
               "\"logger:stdout?json=true\"",
               "logger:stderr", &s.logFormat, platform::log::ValidateFormat);
  flags.AddAction("version", "Show application version.", [](std::ostream& out) {
    out << platform::version::VersionText(kProgram) << "\n";
  });
}

// The connection string: DATA_SOURCE_NAME when set and not empty, otherwise
// composed from the credentials file. Exits when the file cannot be used.
std::string ReadDataSourceName(const Settings& s) {
  if (const char* env = std::getenv("DATA_SOURCE_NAME"); env != nullptr && *env != '\0') return env;
  auto composed = parseMycnf(s.configMycnf, s.configSection);
  if (!composed.ok()) LOG_FATAL(composed.error().message());
  return *composed;
}

// Whether the connection string comes from DATA_SOURCE_NAME rather than the
// option file; probes then log in with its credentials too.
bool DataSourceNameFromEnvironment() {
  const char* env = std::getenv("DATA_SOURCE_NAME");
  return env != nullptr && *env != '\0';
}

// Mounts the metrics, samples, hosts, role-port and landing-page handlers over
// the enabled scrapers and samplers, logging which are on.
void MountHandlers(platform::http::Router& router, const Settings& s, const std::string& dsn,
                   const ScraperList& scrapers, const SamplerList& samplers,
                   const platform::http::RequestCap& cap) {
  LOG_INFO("Enabled scrapers:");
  std::vector<collector::ScraperPtr> enabledScrapers;
  for (size_t i = 0; i < scrapers.size(); ++i) {
    if (!s.scraperOn[i]) continue;
    LOG_INFO(" --collect." + scrapers[i].first->Name());
    enabledScrapers.push_back(scrapers[i].first);
  }
  auto prepared = collector::PrepareScrapers(std::move(enabledScrapers), scrapers, s.cache, dsn);
  if (!prepared.ok()) LOG_FATAL(prepared.error().message());
  enabledScrapers = std::move(*prepared);
  collector::scrapeDurationDesc();
  MountClusterPaths(router, s.cluster, dsn, DataSourceNameFromEnvironment(), s.configMycnf, s.configSection,
                    enabledScrapers, s.scrapeTimeouts, cap);
  Mount(router, s.metricPath,
        metrics::InstrumentHandler(
            "metrics",
            cap.Wrap(handlers::NewMetricsHandler(collector::NewMetrics(), std::move(enabledScrapers), dsn,
                                                 s.scrapeTimeouts)),
            metrics::DefaultRegistry()));

  LOG_INFO("Enabled samplers:");
  std::vector<sampler::SamplerPtr> enabledSamplers;
  for (size_t i = 0; i < samplers.size(); ++i) {
    if (!s.samplerOn[i]) continue;
    LOG_INFO(" --sample." + samplers[i].first->Name());
    enabledSamplers.push_back(samplers[i].first);
  }
  Mount(router, s.samplesPath, cap.Wrap(handlers::NewSamplesHandler(dsn, std::move(enabledSamplers), s.samplesTimeout)));
  Mount(router, s.hostsPath, cap.Wrap(handlers::NewHostsHandler(dsn, s.samplesTimeout)));
  Mount(router, "/roleport", cap.Wrap(handlers::NewRolePortHandler(dsn, s.scrapeTimeouts)));
  Mount(router, "/", handlers::NewLandingPageHandler(
                         handlers::BuildLandingPage(s.metricPath, s.samplesPath, s.hostsPath)));
}

// The server options the --web.* flags give; exits when one is out of range.
platform::http::ServerOptions ServerOptionsOrExit(const Settings& s) {
  auto options = s.web.ServerOptions();
  if (!options.ok()) LOG_FATAL(options.error().message());
  LOG_DEBUG("Open files limit: " + std::to_string(RaiseOpenFilesLimit()));
  return *options;
}

// The cap shared by every path that talks to the node, with its rejection
// counter in the default registry.
std::unique_ptr<platform::http::RequestCap> NewRequestCap(const Settings& s) {
  auto rejected = std::make_shared<metrics::Counter>(metrics::Opts{
      "tarnix_exporter", "http", "requests_rejected_total",
      "Requests answered 503 at once because --web.max-requests requests were already in progress.", {}});
  if (platform::Error err = metrics::DefaultRegistry().Register(rejected); !err.ok()) {
    LOG_FATAL("Error registering the rejected requests counter: " + err.message());
  }
  return std::make_unique<platform::http::RequestCap>(static_cast<size_t>(s.web.max_requests),
                                                      [rejected] { rejected->Inc(); });
}

// Listens and serves until SIGTERM or SIGINT has drained the server; returns
// the exit status.
int Serve(const Settings& s, platform::http::ServerOptions options, const platform::http::Router& router) {
  auto handler = ApplyWebConfig(
      s.web, options,
      [&router](platform::http::ResponseWriter& w, const platform::http::Request& r) { router.Serve(w, r); });
  if (!handler.ok()) LOG_FATAL(handler.error().message());
  LOG_INFO("Listening on " + s.listenAddress);
  platform::http::Server server(std::move(options));
  IdleTrimmer trimmer;
  platform::Error err = server.Listen(s.listenAddress);
  if (err.ok()) err = ServeUntilSignal(server, std::move(*handler));
  if (!err.ok()) LOG_FATAL(err.message());
  return 0;
}

int Main(int argc, char** argv) {
  TuneAllocator();
  const ScraperList scrapers = collector::ScraperRegistry();
  const SamplerList samplers = sampler::SamplerRegistry();
  if (platform::Error err =
          metrics::DefaultRegistry().Register(std::make_shared<BuildInfoCollector>());
      !err.ok()) {
    LOG_FATAL("Error registering the build information gauge: " + err.message());
  }

  std::vector<std::string> arguments(argv + 1, argv + argc);
  LOG_INFO("Arguments: " + platform::log::FormatList(arguments));

  Settings settings;
  platform::flags::FlagSet flags(BaseName(argv[0]));
  DescribeForManual(flags);
  DefineFlags(flags, settings, scrapers, samplers);
  flags.ParseOrExit(argc, argv);
  if (platform::Error err = platform::log::Configure(settings.logLevel, settings.logFormat);
      !err.ok()) {
    // The validators accepted both values, so this is a failure of the target
    // itself (for example no system log to connect to).
    std::cerr << BaseName(argv[0]) << ": error: " << err.message() << ", try --help\n";
    return 1;
  }
  platform::http::ServerOptions serverOptions = ServerOptionsOrExit(settings);
  const std::unique_ptr<platform::http::RequestCap> cap = NewRequestCap(settings);
  LOG_INFO(std::string("Starting tarnix_exporter ") + platform::version::Summary());
  LOG_INFO("Build context " + platform::version::BuildContext());

  const std::string dsn = ReadDataSourceName(settings);
  LOG_INFO("DSN: " + WithoutPassword(dsn));

  platform::http::Router router;
  MountHandlers(router, settings, dsn, scrapers, samplers, *cap);
  return Serve(settings, std::move(serverOptions), router);
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
