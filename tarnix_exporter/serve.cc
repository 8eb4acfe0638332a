#include "tarnix_exporter/serve.h"

#include <chrono>
#include <list>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/worker_pool.h"
#include "platform/log/log.h"
#include "platform/metrics/instrument.h"
#include "platform/metrics/registry.h"
#include "tarnix_exporter/cluster/cluster_membership.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/collector/scrape_fan_out.h"
#include "tarnix_exporter/collector/variable_desc_cache.h"
#include "tarnix_exporter/handlers/discovery.h"
#include "tarnix_exporter/handlers/cluster_info.h"
#include "tarnix_exporter/handlers/landing_page.h"
#include "tarnix_exporter/handlers/metrics.h"
#include "tarnix_exporter/handlers/probe.h"
#include "tarnix_exporter/handlers/role_port.h"
#include "tarnix_exporter/handlers/samples.h"
#include "tarnix_exporter/memory.h"
#include "tarnix_exporter/web_metrics.h"

namespace tarnix {
namespace {

namespace metrics = platform::metrics;

// The enabled built-in scrapers, then the custom ones; each with a minimum
// interval behind the shared result cache.
std::vector<collector::ScraperPtr> EnabledScrapers(const Settings& s, const ScraperList& scrapers,
                                                   const node::DataSource& dsn) {
  LOG_INFO("Enabled scrapers:");
  std::vector<collector::ScraperPtr> enabled;
  for (size_t i = 0; i < scrapers.size(); ++i) {
    if (!s.scraper_on[i]) continue;
    LOG_INFO(" --collect." + scrapers[i].first->Name());
    enabled.push_back(scrapers[i].first);
  }
  auto prepared = collector::PrepareScrapers(std::move(enabled), scrapers, s.cache, dsn.Get());
  if (!prepared.ok()) LOG_FATAL(prepared.error().message());
  return std::move(*prepared);
}

std::vector<sampler::SamplerPtr> EnabledSamplers(const Settings& s, const SamplerList& samplers) {
  LOG_INFO("Enabled samplers:");
  std::vector<sampler::SamplerPtr> enabled;
  for (size_t i = 0; i < samplers.size(); ++i) {
    if (!s.sampler_on[i]) continue;
    LOG_INFO(" --sample." + samplers[i].first->Name());
    enabled.push_back(samplers[i].first);
  }
  return enabled;
}

// The workers every scrape's scrapers run on, made once: enough for every
// scrape the caps admit at once, so that none waits for a worker unless
// scrapers cut at their deadline still hold some (the cut closed their
// sockets, so they end soon). Beyond a few kept for the usual load, they
// start as scrapes come and end after a second without work. Never
// destroyed: a worker may still be on a cut scraper when the process ends,
// and joining it would hold up the exit.
platform::WorkerPool* NewScrapeWorkers(const Admission& admission) {
  const size_t most = collector::ScrapeFanOut::WorkersFor(admission.ScrapesAtOnce());
  static platform::NoDestructor<std::list<platform::WorkerPool>> made;
  made->emplace_back(platform::WorkerPoolOptions{"scrape-worker", most, 2 * collector::ScrapeFanOut::kLanes,
                                                 std::chrono::seconds(1)});
  return &made->back();
}

// Probes log in with the credentials of DATA_SOURCE_NAME when it is set,
// else of the option file's section; an auth_module names another section.
handlers::ProbeHandlers NewProbe(const Settings& s, const Credentials& credentials,
                                 std::vector<collector::ScraperPtr> scrapers,
                                 std::shared_ptr<cluster::ClusterMembership> membership,
                                 platform::WorkerPool* workers) {
  handlers::ProbeConfig probe;
  probe.scrapers = std::move(scrapers);
  probe.credentials = credentials.probes;
  probe.allowed = cluster::TargetAllowList::Parse(s.cluster.allowed_targets).value();  // checked by the flag
  probe.membership = std::move(membership);
  probe.timeouts = s.request_timeouts;
  probe.workers = workers;
  return handlers::NewProbeHandlers(std::move(probe));
}

// Listens on every --web.listen-address, or on the sockets systemd handed
// over with --web.systemd-socket; the first failure is returned.
platform::Error ListenAll(const Settings& s, platform::http::Server& server) {
  if (s.systemd_socket) {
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
  for (const std::string& address : s.listen_addresses) {
    // Only once bound: a line before the bind would claim an address that
    // another process holds.
    if (platform::Error err = server.Listen(address); !err.ok()) return err;
    LOG_INFO("Listening on " + address);
  }
  return {};
}

}  // namespace

std::vector<Route> BuildRoutes(const Settings& s, const Credentials& credentials, const ScraperList& scrapers,
                               const SamplerList& samplers, std::shared_ptr<const handlers::Readiness> readiness,
                               const Admission& admission) {
  const node::DataSource& dsn = credentials.dsn;
  std::vector<collector::ScraperPtr> enabled = EnabledScrapers(s, scrapers, dsn);
  collector::ScrapeDurationDesc();
  platform::WorkerPool* const workers = NewScrapeWorkers(admission);
  auto membership = std::make_shared<cluster::ClusterMembership>(
      [dsn](platform::Deadline deadline) { return node::ReadClusterNodesAt(dsn.Get(), deadline); });
  handlers::ProbeHandlers probe = NewProbe(s, credentials, enabled, membership, workers);
  const std::chrono::milliseconds samples_timeout = s.samples_timeout;

  std::vector<Route> routes;
  routes.push_back({s.cluster.probe_path, AdmissionClass::kProbe, "probe", std::move(probe.serve),
                    std::move(probe.check)});
  routes.push_back({s.cluster.discovery_path, AdmissionClass::kDiscovery, "",
                    handlers::NewDiscoveryHandler(dsn, std::move(membership), s.request_timeouts), nullptr});
  routes.push_back({s.metric_path, AdmissionClass::kMetrics, "metrics",
                    handlers::NewMetricsHandler(collector::NewMetrics(), std::move(enabled), dsn, s.request_timeouts,
                                                workers),
                    nullptr});
  routes.push_back({s.samples_path, AdmissionClass::kSamples, "",
                    handlers::NewSamplesHandler(dsn, EnabledSamplers(s, samplers), samples_timeout), nullptr});
  routes.push_back({s.cluster_info_path, AdmissionClass::kSamples, "", handlers::NewClusterInfoHandler(dsn, samples_timeout),
                    nullptr});
  routes.push_back({"/roleport", AdmissionClass::kDiscovery, "",
                    handlers::NewRolePortHandler(dsn, s.request_timeouts), nullptr});
  routes.push_back({handlers::kHealthyPath, AdmissionClass::kNone, "", handlers::NewHealthyHandler(), nullptr});
  routes.push_back(
      {handlers::kReadyPath, AdmissionClass::kNone, "", handlers::NewReadyHandler(std::move(readiness)), nullptr});
  routes.push_back({"/", AdmissionClass::kNone, "",
                    handlers::NewLandingPageHandler(handlers::BuildLandingPage(
                        {s.metric_path, s.samples_path, s.cluster_info_path, s.cluster.probe_path, s.cluster.discovery_path})),
                    nullptr});
  return routes;
}

void MountRoutes(platform::http::Router& router, std::vector<Route> routes, const Admission& admission) {
  for (Route& route : routes) {
    platform::http::Handler h = admission.Wrap(route.admission, std::move(route.handler));
    if (route.before_admission) h = route.before_admission(std::move(h));
    if (!route.instrument.empty()) {
      h = metrics::InstrumentHandler(route.instrument, std::move(h), metrics::DefaultRegistry());
    }
    if (platform::Error err = router.Handle(route.path, std::move(h)); !err.ok()) {
      LOG_FATAL("Error mounting path \"" + route.path + "\": " + err.message() +
                "; give every path flag a distinct, non-empty value");
    }
  }
}

platform::http::ServerOptions ServerOptionsOrExit(const Settings& s) {
  auto options = s.web.ServerOptions();
  if (!options.ok()) LOG_FATAL(options.error().message());
  LOG_DEBUG("Open files limit: " + std::to_string(RaiseOpenFilesLimit()));
  return *options;
}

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
  // The Descs a node with very many names left cached go first; a usual
  // node's stay, so the next scrape finds them.
  IdleTrimmer trimmer(&collector::VariableDescCache::ReleaseIdle);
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

}  // namespace tarnix
