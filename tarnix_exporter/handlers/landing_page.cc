#include "tarnix_exporter/handlers/landing_page.h"

#include <utility>

namespace tarnix::handlers {

std::string BuildLandingPage(const std::string& metricPath, const std::string& samplesPath,
                             const std::string& hostsPath) {
  return "<html>\n<head><title>Tarnix exporter</title></head>\n<body>\n<h1>Tarnix exporter</h1>\n"
         "<p><a href='" +
         metricPath + "'>Metrics</a></p>\n<p><a href='" + samplesPath +
         "'>Samples</a></p>\n<p><a href='" + hostsPath + "'>Hosts</a></p>\n</body>\n</html>\n";
}

platform::http::Handler NewLandingPageHandler(std::string page) {
  return [page = std::move(page)](platform::http::ResponseWriter& w, const platform::http::Request&) {
    // A failed write means the peer is gone; there is nobody left to tell.
    (void)w.Write(page);
  };
}

}  // namespace tarnix::handlers
