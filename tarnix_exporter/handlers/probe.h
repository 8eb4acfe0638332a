// The probe path: "/probe?target=HOST:PORT[&auth_module=NAME]" scrapes the
// node at `target` the way the metrics path scrapes the configured node, so
// that one exporter can serve every node of a cluster.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/worker_pool.h"
#include "platform/http/response.h"
#include "tarnix_exporter/cluster/cluster_membership.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/handlers/scrape.h"
#include "tarnix_exporter/cluster/probe_credentials.h"
#include "tarnix_exporter/cluster/probe_target.h"

namespace tarnix::handlers {

struct ProbeConfig {
  // The enabled scrapers; a probe's collect[] values narrow them.
  std::vector<collector::ScraperPtr> scrapers;
  std::shared_ptr<const cluster::ProbeCredentials> credentials;
  // Targets allowed besides the cluster's own nodes.
  cluster::TargetAllowList allowed;
  // The cluster's nodes; null allows the allow-list's targets only.
  std::shared_ptr<cluster::ClusterMembership> membership;
  // The request's deadline, as on the metrics path.
  RequestTimeouts timeouts;
  // Where the probes' scrapers run (ServeScrape); outlives the handlers.
  platform::WorkerPool* workers = nullptr;
};

// The probe path in two stages, for the admission cap to sit between them.
// Answers, in this order of checks:
//   400 (`check`) for a missing or malformed target (the parser's text) and
//       for an auth_module that names no section of the option file;
//   503 from the cap (--probe.max-concurrent), which wraps `serve`;
//   403 for a target that neither the allow-list matches nor the cluster
//       lists (logged at most once a minute per target), 503 when the
//       cluster's list cannot be read to tell;
//   500 when the credentials cannot be made into a connection string;
//   otherwise the scrape, as the metrics path answers it (200 also when the
//       node is down, with tarnix_up 0), whose self-metrics describe this
//       probe alone and which carries no process-wide series.
// Each probe uses a pool of one connection of its own, closed before the
// handler returns. `check` passes a request it accepts to `next` with the
// target (and auth module) named in every line logged meanwhile.
struct ProbeHandlers {
  std::function<platform::http::Handler(platform::http::Handler next)> check;
  platform::http::Handler serve;
};
ProbeHandlers NewProbeHandlers(ProbeConfig config);

}  // namespace tarnix::handlers
