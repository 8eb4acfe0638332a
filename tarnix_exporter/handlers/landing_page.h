// The landing page: a small HTML page linking to the exporter's paths.
#pragma once

#include <string>

#include "platform/http/response.h"

namespace tarnix::handlers {

// The page's bytes, linking to the three paths as given.
std::string BuildLandingPage(const std::string& metricPath, const std::string& samplesPath,
                             const std::string& hostsPath);

// Answers `page` to every request, whatever the method, path or query.
platform::http::Handler NewLandingPageHandler(std::string page);

}  // namespace tarnix::handlers
