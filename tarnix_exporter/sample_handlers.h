// The handlers of the samples, hosts, role-port and landing-page paths.
// Each handler may serve many requests at once; it only reads what it was
// built with.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix {

// Per request: a pool of its own on `dsn` (1 open, 1 idle, 60 s lifetime,
// closed when the request ends), the node's role, then Sample of every
// sampler in `enabled` whose RunOnRole accepts it, in order, stopping at the
// first failure (logged as "sampler error: <text>"). Answers 500 only when
// the pool cannot be made or the role query fails; otherwise the status is
// whatever the samplers left (200 unless one failed before any line).
platform::http::Handler NewSamplesHandler(std::string dsn, std::vector<sampler::SamplerPtr> enabled);

// Runs the cluster sampler alone, on any role, on a connection it opens and
// closes itself; its lines or its own failure answer are the response.
platform::http::Handler NewHostsHandler(std::string dsn);

// Answers the role-port text ("ma:3306") as the whole body, with no line
// feed; 500 with the error text when the pool or the role query fails.
platform::http::Handler NewRolePortHandler(std::string dsn);

// The landing page's bytes, linking to the three paths as given.
std::string BuildLandingPage(const std::string& metricPath, const std::string& samplesPath,
                             const std::string& hostsPath);

// Answers `page` to every request, whatever the method, path or query.
platform::http::Handler NewLandingPageHandler(std::string page);

}  // namespace tarnix
