#include "tarnix_exporter/handlers/landing_page.h"

#include <utility>

#include "tarnix_exporter/handlers/health.h"

namespace tarnix::handlers {
namespace {

std::string Link(const std::string& path, const char* title, const char* what) {
  return "<p><a href='" + path + "'>" + title + "</a>: " + what + "</p>\n";
}

}  // namespace

std::string BuildLandingPage(const LandingPaths& paths) {
  return "<html>\n<head><title>Tarnix exporter</title></head>\n<body>\n<h1>Tarnix exporter</h1>\n" +
         Link(paths.metrics, "Metrics", "the node's metrics and the exporter's own, for Prometheus") +
         Link(paths.samples, "Samples", "rows of the node's information-schema tables, one sample a line") +
         Link(paths.cluster_info, "Hosts", "the cluster topology, as sample lines") +
         Link("/roleport", "Role and port", "the node's role and port, e.g. ma:3306") +
         Link(paths.probe, "Probe", "metrics of another node of the cluster: ?target=HOST:PORT") +
         Link(paths.discovery, "Discovery", "the cluster's nodes, for Prometheus HTTP service discovery") +
         Link(kHealthyPath, "Healthy", "200 while the exporter serves") +
         Link(kReadyPath, "Ready", "200 once its configuration is loaded and it listens on every address") +
         "</body>\n</html>\n";
}

platform::http::Handler NewLandingPageHandler(std::string page) {
  return [page = std::move(page)](platform::http::ResponseWriter& w, const platform::http::Request&) {
    // A failed write means the peer is gone; there is nobody left to tell.
    (void)w.Write(page);
  };
}

}  // namespace tarnix::handlers
