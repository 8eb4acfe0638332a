#include "tarnix_exporter/handlers/health.h"

#include <string_view>
#include <utility>

namespace tarnix::handlers {
namespace {

void WriteLine(platform::http::ResponseWriter& w, int status, std::string_view line) {
  // Set, not sniffed: a probe that checks the type must not depend on the text.
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(status);
  // A failed write means the peer is gone; there is nobody left to tell.
  (void)w.Write(line);
}

}  // namespace

platform::http::Handler NewHealthyHandler() {
  return [](platform::http::ResponseWriter& w, const platform::http::Request&) {
    WriteLine(w, 200, "tarnix_exporter is Healthy.\n");
  };
}

platform::http::Handler NewReadyHandler(std::shared_ptr<const Readiness> readiness) {
  return [readiness = std::move(readiness)](platform::http::ResponseWriter& w, const platform::http::Request&) {
    if (readiness->ready()) {
      WriteLine(w, 200, "tarnix_exporter is Ready.\n");
    } else {
      WriteLine(w, 503, "tarnix_exporter is not ready yet.\n");
    }
  };
}

}  // namespace tarnix::handlers
