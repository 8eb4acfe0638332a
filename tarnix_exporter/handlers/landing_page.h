// The landing page: a small HTML page linking to every path the exporter
// serves, with a line on what each is for.
#pragma once

#include <string>

#include "platform/http/response.h"

namespace tarnix::handlers {

// The paths that flags can move; the others are fixed.
struct LandingPaths {
  std::string metrics = "/metrics";
  std::string samples = "/samples";
  std::string cluster_info = "/cluster";
  std::string probe = "/probe";
  std::string discovery = "/discovery";
};

// The page's bytes, linking to the paths as given.
std::string BuildLandingPage(const LandingPaths& paths);

// Answers `page` to every request, whatever the method, path or query.
platform::http::Handler NewLandingPageHandler(std::string page);

}  // namespace tarnix::handlers
