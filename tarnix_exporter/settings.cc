#include "tarnix_exporter/settings.h"

#include <ostream>
#include <string_view>

#include "platform/log/log.h"
#include "platform/version/version.h"
#include "tarnix_exporter/cluster/probe_target.h"

namespace tarnix {
namespace {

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
                 auto parsed = cluster::TargetAllowList::Parse(value);
                 return parsed.ok() ? platform::Error() : parsed.error();
               });
  flags.Int("probe.max-concurrent",
            "Probes running at once; one more is answered 503 at once.", 40,
            &f->max_concurrent);
}

// The files the exporter reads.
platform::flags::HelpSection FilesSection() {
  return {"Files",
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
            "Extra flags for the packaged service, in the variable ARGS."}}};
}

// What each HTTP path serves, named by its flag's default.
platform::flags::HelpSection PathsSection() {
  return {"HTTP paths",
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
           {"/", "A landing page with links to the paths above."}}};
}

// One --collect.NAME and --sample.NAME for each scraper and sampler, on or
// off by default as the registries say.
void DefineToggles(platform::flags::FlagSet& flags, Settings& s, const ScraperList& scrapers,
                   const SamplerList& samplers) {
  s.scraper_on = std::make_unique<bool[]>(scrapers.size());
  for (size_t i = 0; i < scrapers.size(); ++i) {
    flags.Bool(collector::ScraperLabel(*scrapers[i].first), scrapers[i].first->Help(),
               scrapers[i].second, &s.scraper_on[i]);
  }
  s.sampler_on = std::make_unique<bool[]>(samplers.size());
  for (size_t i = 0; i < samplers.size(); ++i) {
    flags.Bool("sample." + samplers[i].first->Name(), samplers[i].first->Help(),
               samplers[i].second, &s.sampler_on[i]);
  }
}

}  // namespace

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
  flags.AddHelpSection(FilesSection());
  flags.AddHelpSection(
      {"Signals",
       "",
       {{"SIGHUP",
         "Read the option file and the web configuration again and log the outcome; a file that "
         "cannot be read or used leaves what is in force. The process goes on."},
        {"SIGTERM, SIGINT",
         "Stop accepting, let requests in progress finish for up to --web.shutdown-timeout, cut the "
         "rest, and exit 0. A second signal ends the process at once."}}});
  flags.AddHelpSection(PathsSection());
  flags.AddHelpSection(
      {"Exit status",
       "0 after --help, --help-long, --help-man or --version; 1 on a command-line error or when "
       "the exporter cannot start (no credentials, address in use).",
       {}});
}

void DefineFlags(platform::flags::FlagSet& flags, Settings& s, const ScraperList& scrapers,
                 const SamplerList& samplers) {
  sampler::DefineFlags(flags);
  collector::DefineFlags(flags);
  collector::DefineCacheFlags(flags, &s.cache);

  flags.Strings("web.listen-address",
                "Address to listen on for web interface and telemetry. Repeatable: each address is listened on.",
                {":9104"}, &s.listen_addresses);
  flags.Bool("web.systemd-socket",
             "Use the listening sockets systemd passes (socket activation) instead of --web.listen-address.",
             false, &s.systemd_socket);
  flags.String("web.telemetry-path", "Path under which to expose metrics.", "/metrics",
               &s.metric_path);
  flags.String("web.samples-path",
               "Path under which to expose information blobs (activities, pipelines, events, "
               "queries, etc.).",
               "/samples", &s.samples_path);
  flags.String("web.hosts-path",
               "Path under which to expose information where the node fits in the cluster "
               "topology.",
               "/cluster", &s.cluster_info_path);
  DefineWebFlags(flags, &s.web);
  flags.Duration("scrape.timeout",
                 "Deadline of a metrics or probe request without an X-Prometheus-Scrape-Timeout-Seconds "
                 "header, and of every role-port and discovery request; 0s for none.",
                 std::chrono::milliseconds(std::chrono::seconds(30)), &s.request_timeouts.timeout);
  flags.Duration("scrape.timeout-offset",
                 "Subtracted from the X-Prometheus-Scrape-Timeout-Seconds header, so that the answer "
                 "reaches Prometheus before it gives up.",
                 std::chrono::milliseconds(250), &s.request_timeouts.offset);
  flags.Duration("samples.timeout",
                 "Deadline of a request on the samples and hosts paths; 0s for none. Each wait for the "
                 "node's next bytes is bounded by 60s besides.",
                 std::chrono::milliseconds(std::chrono::minutes(10)), &s.samples_timeout);
  flags.Int("samples.max-concurrent",
            "Requests on the samples and hosts paths at once; one more is answered 503 at once.", 8,
            &s.samples_max_concurrent);
  flags.String("config.my-cnf", "Path to .my.cnf file to read Tarnix credentials from.",
               "/etc/tarnix/tarnix_exporter.cnf", &s.config_mycnf);
  flags.String("config.section", "Section of .my.cnf to read Tarnix credentials from.", "client",
               &s.config_section);
  DefineClusterFlags(flags, &s.cluster);

  DefineToggles(flags, s, scrapers, samplers);
  flags.String("log.level",
               "Only log messages with the given severity or above. Valid levels: [debug, info, "
               "warn, error, fatal]",
               "info", &s.log_level, platform::log::ValidateLevel);
  flags.String("log.format",
               "Set the log target and format. Example: \"logger:syslog?appname=bob&local=7\" or "
               "\"logger:stdout?json=true\"; or \"logfmt\" or \"json\", the formats of other Prometheus "
               "exporters, on standard error.",
               "logger:stderr", &s.log_format, platform::log::ValidateFormat);
  flags.AddAction("version", "Show application version.", [](std::ostream& out) {
    out << platform::version::VersionText(kProgram) << "\n";
  });
}

}  // namespace tarnix
