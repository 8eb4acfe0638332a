// The paths the exporter serves, mounted from one table, and serving them
// until SIGTERM or SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tarnix_exporter/admission.h"
#include "tarnix_exporter/credentials.h"
#include "tarnix_exporter/handlers/health.h"
#include "tarnix_exporter/settings.h"

namespace tarnix {

struct Route {
  std::string path;
  AdmissionClass admission;
  // The handler label of the HTTP request metrics; empty: not measured.
  std::string instrument;
  platform::http::Handler handler;
  // In front of the admission cap, when set: answers the requests that must
  // neither take a slot nor count as refused (a probe without a usable
  // target).
  std::function<platform::http::Handler(platform::http::Handler)> before_admission;
};

// Every path the settings name, over the enabled scrapers and samplers
// (logged), their scrapers on workers for as many scrapes as `admission`
// lets in at once. Exits when the scrapers cannot be prepared (a custom
// collector file refused, say).
std::vector<Route> BuildRoutes(const Settings& s, const Credentials& credentials, const ScraperList& scrapers,
                               const SamplerList& samplers, std::shared_ptr<const handlers::Readiness> readiness,
                               const Admission& admission);

// Mounts each route behind its admission; exits when two share a path.
void MountRoutes(platform::http::Router& router, std::vector<Route> routes, const Admission& admission);

// The server options the --web.* flags give; exits when one is out of range.
platform::http::ServerOptions ServerOptionsOrExit(const Settings& s);

// Listens and serves until SIGTERM or SIGINT has drained the server, reading
// the credentials and the web configuration again on SIGHUP; returns the
// exit status.
int Serve(const Settings& s, platform::http::ServerOptions options, const platform::http::Router& router,
          const Credentials& credentials, handlers::Readiness& readiness);

}  // namespace tarnix
