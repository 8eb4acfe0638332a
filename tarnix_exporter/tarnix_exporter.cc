// tarnix_exporter: serves a Tarnix node's metrics, samples, topology and role
// over HTTP. Start-up is single-threaded and fixes every setting; serving
// only reads them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "platform/sql/dsn.h"
#include "platform/version/version.h"
#include "tarnix_exporter/collector/cache_flags.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/handlers/hosts.h"
#include "tarnix_exporter/handlers/landing_page.h"
#include "tarnix_exporter/handlers/metrics.h"
#include "tarnix_exporter/handlers/role_port.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/handlers/discovery.h"
#include "tarnix_exporter/handlers/health.h"
#include "tarnix_exporter/handlers/probe.h"
#include "tarnix_exporter/memory.h"
#include "tarnix_exporter/mycnf.h"
#include "tarnix_exporter/redact.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/web.h"
#include "tarnix_exporter/web_metrics.h"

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
         "The option file (--config.my-cnf), read when DATA_SOURCE_NAME is unset and for every probe's "
         "auth_module: sections in brackets, one key = value a line, # starting a comment line. The "
         "exporter logs in with section [client] (--config.section), keys user, password, host, port, "
         "socket, ssl-ca, ssl-cert, ssl-key, server-public-key-path (the node's RSA public key, PEM); "
         "auth_module=client.NAME picks [client.NAME], whose missing keys come from [client]. Values are "
         "read as the MariaDB/MySQL client reads them (quotes, backslash escapes, !include and "
         "!includedir); a value in back quotes is taken as written. It holds a password: keep it "
         "readable by the exporter only."},
        {"/etc/tarnix_exporter/web.yml",
         "The web configuration, when --web.config.file names it: YAML with tls_server_config "
         "(cert_file, key_file, client_ca_file, client_auth_type, min_version, cipher_suites), "
         "basic_auth_users (user: bcrypt hash) and http_server_config.headers. Relative paths start "
         "from the file's folder. It is read again when it or a file it names changes."},
        {"/etc/tarnix/custom/*.collector.yml",
         "Custom collector files, when --collect.custom.files names them: YAML, one collector a file, "
         "with collector_name, optional min_interval, roles, timeout and max_series, and metrics, each "
         "with metric_name, type (gauge or counter), help, key_labels, values and a read-only query "
         "(or query_ref to an entry of queries). They are read again when one is added, removed or "
         "changed. The package's examples are in /usr/share/doc/tarnix-exporter/examples/custom/."},
        {"/etc/default/tarnix_exporter",
         "Extra flags for the packaged service, in the variable ARGS."}}});
  flags.AddHelpSection(
      {"Signals",
       "",
       {{"SIGHUP",
         "Read the option file and the web configuration again and log the outcome; a file that "
         "cannot be read or used leaves what is in force. The process goes on."},
        {"SIGTERM, SIGINT",
         "Stop accepting, let requests in progress finish for up to --web.shutdown-timeout, cut the "
         "rest, and exit 0. A second signal ends the process at once."}}});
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
         "(--web.probe-path): ?target=HOST:PORT[&auth_module=client.NAME], where auth_module names the "
         "option file's section [client.NAME] (or [client]) as written."},
        {"/discovery",
         "The cluster's nodes as a Prometheus HTTP service-discovery document, asked of the master "
         "aggregator's exporter (--web.discovery-path)."},
        {"/-/healthy", "200 while the exporter serves; asks no node."},
        {"/-/ready",
         "200 once the configuration is loaded and every address is listened on (503 before); asks no "
         "node."},
        {"/", "A landing page with links to the paths above."}}});
  flags.AddHelpSection(
      {"Exit status",
       "0 after --help, --help-long, --help-man or --version; 1 on a command-line error or when "
       "the exporter cannot start (no credentials, address in use).",
       {}});
}

// Requests that talk to the node are admitted per class, each class with a
// cap of its own, so that no mix of other requests (stalled sample readers,
// probes of a hung node, abandoned discovery calls) can take the slots of the
// exporter's own scrape. The sum of the caps bounds the node connections the
// requests can hold.
struct Admission {
  // Role-port and discovery calls are few and short: a small fixed cap.
  static constexpr size_t kDiscoveryCap = 8;

  std::shared_ptr<metrics::CounterVec> rejected;
  std::unique_ptr<platform::http::RequestCap> metrics;    // --web.max-requests
  std::unique_ptr<platform::http::RequestCap> samples;    // --samples.max-concurrent
  std::unique_ptr<platform::http::RequestCap> discovery;  // kDiscoveryCap
  // Probes are capped inside their handler (--probe.max-concurrent), after
  // the target is checked; it counts its refusals here.
  std::function<void()> probe_rejected;

  // Handler threads for every class at its cap, and a few for the paths
  // that are never refused (the landing page).
  size_t HandlerThreads(int64_t max_probes) const {
    const size_t metrics_cap = metrics->Max() == 0 ? 256 : metrics->Max();
    const size_t probes = static_cast<size_t>(std::clamp<int64_t>(max_probes, 1, 4096));
    return metrics_cap + probes + samples->Max() + discovery->Max() + 8;
  }
};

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
               "?target=HOST:PORT[&auth_module=client.NAME]; auth_module names the option file's section "
               "[client.NAME] (or [client]) as written.",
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
void MountClusterPaths(platform::http::Router& router, const ClusterFlags& f, const node::DataSource& dsn,
                       std::shared_ptr<const ProbeCredentials> credentials,
                       std::vector<collector::ScraperPtr> scrapers, const handlers::ScrapeTimeouts& timeouts,
                       const Admission& admission) {
  if (f.max_concurrent < 1) {
    LOG_FATAL("--probe.max-concurrent must be at least 1, not " +
              std::to_string(f.max_concurrent));
  }
  auto membership = std::make_shared<ClusterMembership>(
      [dsn](platform::Deadline deadline) { return ReadClusterNodesAt(dsn.Get(), deadline); });

  ProbeConfig probe;
  probe.scrapers = std::move(scrapers);
  probe.credentials = std::move(credentials);
  probe.allowed = TargetAllowList::Parse(f.allowed_targets).value();  // checked by the flag
  probe.membership = membership;
  probe.max_concurrent = static_cast<int>(std::min<int64_t>(f.max_concurrent, 1 << 20));
  probe.timeouts = timeouts;
  probe.on_reject = admission.probe_rejected;
  Mount(router, f.probe_path,
        metrics::InstrumentHandler("probe", NewProbeHandler(std::move(probe)), metrics::DefaultRegistry()));
  Mount(router, f.discovery_path,
        admission.discovery->Wrap(NewDiscoveryHandler(dsn, std::move(membership), timeouts)));
}

// Everything the command line fixes. The flag parser keeps a pointer to each
// field, so a Settings stays where it was made until parsing is over.
struct Settings {
  // --web.listen-address: the last value, and every value given (none: the default).
  std::vector<std::string> listenAddresses;
  bool systemdSocket = false;
  std::string listenAddress, metricPath, samplesPath, hostsPath, configMycnf, configSection;
  std::string logLevel, logFormat;
  WebFlags web;
  ClusterFlags cluster;
  handlers::ScrapeTimeouts scrapeTimeouts;
  collector::CacheFlags cache;
  std::chrono::milliseconds samplesTimeout{0};
  int64_t samplesMaxConcurrent = 0;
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

  flags.String("web.listen-address",
               "Address to listen on for web interface and telemetry. Repeatable: each address is listened on.",
               ":9104", &s.listenAddress, [&s](std::string_view value) {
                 s.listenAddresses.emplace_back(value);
                 return platform::Error();
               });
  flags.Bool("web.systemd-socket",
             "Use the listening sockets systemd passes (socket activation) instead of --web.listen-address.",
             false, &s.systemdSocket);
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
                 "Deadline of a metrics or probe request without an X-Prometheus-Scrape-Timeout-Seconds "
                 "header, and of every role-port and discovery request; 0s for none.",
                 std::chrono::milliseconds(std::chrono::seconds(30)), &s.scrapeTimeouts.timeout);
  flags.Duration("scrape.timeout-offset",
                 "Subtracted from the X-Prometheus-Scrape-Timeout-Seconds header, so that the answer "
                 "reaches Prometheus before it gives up.",
                 std::chrono::milliseconds(250), &s.scrapeTimeouts.offset);
  flags.Duration("samples.timeout",
                 "Deadline of a request on the samples and hosts paths; 0s for none. Each wait for the "
                 "node's next bytes is bounded by 60s besides.",
                 std::chrono::milliseconds(std::chrono::minutes(10)), &s.samplesTimeout);
  flags.Int("samples.max-concurrent",
            "Requests on the samples and hosts paths at once; one more is answered 503 at once.", 8,
            &s.samplesMaxConcurrent);
  flags.String("config.my-cnf", "Path to .my.cnf file to read Tarnix credentials from.",
               "/etc/tarnix/tarnix_exporter.cnf", &s.configMycnf);
  flags.String("config.section", "Section of .my.cnf to read Tarnix credentials from.", "client",
               &s.configSection);
  DefineClusterFlags(flags, &s.cluster);

  s.scraperOn = std::make_unique<bool[]>(scrapers.size());
  for (size_t i = 0; i < scrapers.size(); ++i) {
    flags.Bool("collect." + scrapers[i].first->Name(), scrapers[i].first->Help(),
               scrapers[i].second, &s.scraperOn[i]);
  }
  s.samplerOn = std::make_unique<bool[]>(samplers.size());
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
               "\"logger:stdout?json=true\"; or \"logfmt\" or \"json\", the formats of other Prometheus "
               "exporters, on standard error.",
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
  if (!composed.ok()) {
    LOG_FATAL(composed.error().message() +
              "; set DATA_SOURCE_NAME, or point --config.my-cnf at an option file with a [" + s.configSection +
              "] section");
  }
  return *composed;
}

// Whether the connection string comes from DATA_SOURCE_NAME rather than the
// option file; probes then log in with its credentials too.
bool DataSourceNameFromEnvironment() {
  const char* env = std::getenv("DATA_SOURCE_NAME");
  return env != nullptr && *env != '\0';
}

// The option file as probes read it (auth modules); null when it cannot be read.
std::shared_ptr<const platform::ini::File> LoadOptionFile(const std::string& path) {
  auto loaded = platform::ini::File::Load(path);
  if (!loaded.ok()) {
    LOG_INFO("Probes cannot use auth_module: " + loaded.error().message());
    return nullptr;
  }
  return std::make_shared<const platform::ini::File>(std::move(loaded).value());
}

// The credentials the exporter logs in with, and what SIGHUP reads again.
struct Credentials {
  node::DataSource dsn;
  bool from_environment;
  std::shared_ptr<ProbeCredentials> probes;
  std::string mycnf, section;

  // Reads the option file again: the exporter's own connection string, when
  // it comes from there, and the probes' sections. All or nothing: a file
  // that cannot be read or used, or that would take sections away from
  // probes, keeps what is in force, and the log says what that is.
  void Reload() const {
    auto file = platform::ini::File::Load(mycnf);
    if (!file.ok()) return LogKept(file.error().message());
    auto next = std::make_shared<const platform::ini::File>(std::move(file).value());
    if (platform::Error err = probes->CheckReplacement(*next); !err.ok()) return LogRefused(err);
    std::optional<std::string> own;
    if (!from_environment) {
      auto composed = parseMycnf(mycnf, section);
      if (composed.ok() && !platform::sql::ParseDSN(*composed).ok()) {
        composed = platform::Error("the connection string made from it does not parse");
      }
      if (!composed.ok()) return LogKept(composed.error().message());
      own = *composed;
    }
    // Checked again in one step with the swap: a probe may have named a
    // section meanwhile.
    if (platform::Error err = probes->Reload(std::move(next)); !err.ok()) return LogRefused(err);
    if (own.has_value()) dsn.Set(*own);
    LOG_INFO("SIGHUP: the option file " + mycnf + " was read again");
  }

  // What a failed re-read leaves in force, said as it is.
  void LogKept(const std::string& why) const {
    const bool probes_have_file = probes->HasFile();
    if (from_environment && !probes_have_file) {
      // With DATA_SOURCE_NAME the file only serves auth modules, and may
      // well not exist.
      LOG_INFO("SIGHUP: probes still cannot use auth_module: " + why);
      return;
    }
    LOG_ERROR("SIGHUP: reading the option file " + mycnf + " again failed; " +
              (from_environment ? "" : "the exporter keeps its last good credentials and ") +
              (probes_have_file ? "probes keep the auth modules of the last good read"
                                : "probes still cannot use auth_module") +
              ": " + why);
  }

  void LogRefused(const platform::Error& why) const {
    LogKept("refused because " + why.message() +
            " (a half-written file reads that way too); restart the exporter to drop a section probes use");
  }
};

Credentials MakeCredentials(const Settings& s, const std::string& dsn) {
  const bool from_env = DataSourceNameFromEnvironment();
  return Credentials{node::DataSource(dsn), from_env,
                     std::make_shared<ProbeCredentials>(from_env ? std::optional<std::string>(dsn) : std::nullopt,
                                                        LoadOptionFile(s.configMycnf), s.configMycnf,
                                                        s.configSection),
                     s.configMycnf, s.configSection};
}

// Mounts the metrics, samples, hosts, role-port, health and landing-page
// handlers over the enabled scrapers and samplers, logging which are on.
void MountHandlers(platform::http::Router& router, const Settings& s, const Credentials& credentials,
                   const ScraperList& scrapers, const SamplerList& samplers,
                   const Admission& admission, std::shared_ptr<const handlers::Readiness> readiness) {
  LOG_INFO("Enabled scrapers:");
  std::vector<collector::ScraperPtr> enabledScrapers;
  for (size_t i = 0; i < scrapers.size(); ++i) {
    if (!s.scraperOn[i]) continue;
    LOG_INFO(" --collect." + scrapers[i].first->Name());
    enabledScrapers.push_back(scrapers[i].first);
  }
  const node::DataSource& dsn = credentials.dsn;
  auto prepared = collector::PrepareScrapers(std::move(enabledScrapers), scrapers, s.cache, dsn.Get());
  if (!prepared.ok()) LOG_FATAL(prepared.error().message());
  enabledScrapers = std::move(*prepared);
  collector::scrapeDurationDesc();
  MountClusterPaths(router, s.cluster, dsn, credentials.probes, enabledScrapers, s.scrapeTimeouts, admission);
  Mount(router, s.metricPath,
        metrics::InstrumentHandler(
            "metrics",
            admission.metrics->Wrap(handlers::NewMetricsHandler(collector::NewMetrics(), std::move(enabledScrapers), dsn,
                                                 s.scrapeTimeouts)),
            metrics::DefaultRegistry()));

  LOG_INFO("Enabled samplers:");
  std::vector<sampler::SamplerPtr> enabledSamplers;
  for (size_t i = 0; i < samplers.size(); ++i) {
    if (!s.samplerOn[i]) continue;
    LOG_INFO(" --sample." + samplers[i].first->Name());
    enabledSamplers.push_back(samplers[i].first);
  }
  Mount(router, s.samplesPath,
        admission.samples->Wrap(handlers::NewSamplesHandler(dsn, std::move(enabledSamplers), s.samplesTimeout)));
  Mount(router, s.hostsPath, admission.samples->Wrap(handlers::NewHostsHandler(dsn, s.samplesTimeout)));
  Mount(router, "/roleport", admission.discovery->Wrap(handlers::NewRolePortHandler(dsn, s.scrapeTimeouts)));
  // Outside every admission class: a probe of the process must get its
  // answer while the node's requests hold every slot.
  Mount(router, handlers::kHealthyPath, handlers::NewHealthyHandler());
  Mount(router, handlers::kReadyPath, handlers::NewReadyHandler(std::move(readiness)));
  Mount(router, "/",
        handlers::NewLandingPageHandler(handlers::BuildLandingPage(
            {s.metricPath, s.samplesPath, s.hostsPath, s.cluster.probe_path, s.cluster.discovery_path})));
}

// The server options the --web.* flags give; exits when one is out of range.
platform::http::ServerOptions ServerOptionsOrExit(const Settings& s) {
  auto options = s.web.ServerOptions();
  if (!options.ok()) LOG_FATAL(options.error().message());
  LOG_DEBUG("Open files limit: " + std::to_string(RaiseOpenFilesLimit()));
  return *options;
}

Admission NewAdmission(const Settings& s) {
  if (s.samplesMaxConcurrent < 1) {
    LOG_FATAL("--samples.max-concurrent must be at least 1, not " + std::to_string(s.samplesMaxConcurrent));
  }
  Admission a;
  a.rejected = std::make_shared<metrics::CounterVec>(
      metrics::Opts{"tarnix_exporter", "http", "requests_rejected_total",
                    "Requests answered 503 at once because their class was at its cap: metrics "
                    "(--web.max-requests), probe (--probe.max-concurrent), samples (--samples.max-concurrent, "
                    "samples and hosts paths), discovery (role-port and discovery paths).",
                    {}},
      std::vector<std::string>{"class"});
  if (platform::Error err = metrics::DefaultRegistry().Register(a.rejected); !err.ok()) {
    LOG_FATAL("Error registering the rejected requests counter: " + err.message());
  }
  auto counter = [rejected = a.rejected](const std::string& cls) {
    metrics::Counter* c = &rejected->WithLabelValues({cls});  // at 0 from the start
    return [c] { c->Inc(); };
  };
  a.metrics = std::make_unique<platform::http::RequestCap>(static_cast<size_t>(s.web.max_requests),
                                                           counter("metrics"));
  a.samples = std::make_unique<platform::http::RequestCap>(static_cast<size_t>(s.samplesMaxConcurrent),
                                                           counter("samples"));
  a.discovery = std::make_unique<platform::http::RequestCap>(Admission::kDiscoveryCap, counter("discovery"));
  a.probe_rejected = counter("probe");
  return a;
}

// Listens on every --web.listen-address, or on the sockets systemd handed
// over with --web.systemd-socket; the first failure is returned.
platform::Error ListenAll(const Settings& s, platform::http::Server& server) {
  if (s.systemdSocket) {
    auto fds = platform::http::InheritedListenFds();
    if (!fds.ok()) return fds.error().Wrap("--web.systemd-socket: ");
    if (fds->empty()) {
      return platform::Error(
          "--web.systemd-socket: systemd passed no socket (LISTEN_FDS unset); start the service through its "
          ".socket unit, or leave the flag out to listen on --web.listen-address");
    }
    for (int fd : *fds) {
      if (platform::Error err = server.ListenFd(fd); !err.ok()) return err.Wrap("--web.systemd-socket: ");
      LOG_INFO("Listening on the socket systemd passed as fd " + std::to_string(fd));
    }
    return {};
  }
  const std::vector<std::string> addresses =
      s.listenAddresses.empty() ? std::vector<std::string>{s.listenAddress} : s.listenAddresses;
  for (const std::string& address : addresses) {
    // Only once bound: a line before the bind would claim an address that
    // another process holds.
    if (platform::Error err = server.Listen(address); !err.ok()) return err;
    LOG_INFO("Listening on " + address);
  }
  return {};
}

// Listens and serves until SIGTERM or SIGINT has drained the server; returns
// the exit status.
int Serve(const Settings& s, platform::http::ServerOptions options, const platform::http::Router& router,
          const Credentials& credentials, handlers::Readiness& readiness) {
  std::shared_ptr<platform::http::WebConfigWatcher> web;
  auto handler = ApplyWebConfig(
      s.web, options,
      [&router](platform::http::ResponseWriter& w, const platform::http::Request& r) { router.Serve(w, r); },
      &web);
  if (!handler.ok()) LOG_FATAL(handler.error().message());
  if (web != nullptr) {
    if (platform::Error err = metrics::DefaultRegistry().Register(NewWebConfigCollector(web)); !err.ok()) {
      LOG_FATAL("Error registering the web configuration metrics: " + err.message());
    }
  }
  platform::http::Server server(std::move(options));
  IdleTrimmer trimmer;
  platform::Error err = ListenAll(s, server);
  if (err.ok()) readiness.SetReady();
  auto reload = [&web, &credentials] {
    credentials.Reload();
    if (web == nullptr) return;
    // A failure is logged by the watcher, and the last good one stays.
    if (web->Reload().ok()) LOG_INFO("SIGHUP: the web configuration was read again");
  };
  if (err.ok()) err = ServeUntilSignal(server, std::move(*handler), s.web.shutdown_timeout, reload);
  if (!err.ok()) LOG_FATAL(err.message());
  return 0;
}

// The connection string, checked at start-up: one that does not parse would
// fail every request, and is never logged (it may hold a password where the
// redaction cannot find it).
std::string CheckedDataSourceName(const Settings& s) {
  const std::string dsn = ReadDataSourceName(s);
  if (platform::Result<platform::sql::Config> cfg = platform::sql::ParseDSN(dsn); !cfg.ok()) {
    LOG_INFO("DSN: not shown, it does not parse");
    LOG_FATAL("The connection string " +
              std::string(DataSourceNameFromEnvironment() ? "in DATA_SOURCE_NAME" : "made from " + s.configMycnf) +
              " is unusable: " + cfg.error().message() +
              "; write it as user:password@tcp(host:port)/information_schema");
  }
  LOG_INFO("DSN: " + WithoutPassword(dsn));
  return dsn;
}

int Main(int argc, char** argv) {
  SetUpSignals();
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
  const Admission admission = NewAdmission(settings);
  serverOptions.max_handler_threads = admission.HandlerThreads(settings.cluster.max_concurrent);
  LOG_INFO(std::string("Starting tarnix_exporter ") + platform::version::Summary());
  LOG_INFO("Build context " + platform::version::BuildContext());

  const Credentials credentials = MakeCredentials(settings, CheckedDataSourceName(settings));

  platform::http::Router router;
  auto readiness = std::make_shared<handlers::Readiness>();
  MountHandlers(router, settings, credentials, scrapers, samplers, admission, readiness);
  return Serve(settings, std::move(serverOptions), router, credentials, *readiness);
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
