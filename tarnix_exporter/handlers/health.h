// The health and readiness paths that load balancers and probes of
// orchestrators ask. They answer from the process's own state: no node is
// asked and no admission slot is taken, so a busy or failing node never makes
// the exporter itself look down.
#pragma once

#include <atomic>
#include <memory>

#include "platform/http/response.h"

namespace tarnix::handlers {

constexpr char kHealthyPath[] = "/-/healthy";
constexpr char kReadyPath[] = "/-/ready";

// Set once start-up has loaded the configuration and listens on every
// address; read by every readiness request.
class Readiness {
 public:
  void SetReady() { ready_.store(true, std::memory_order_release); }
  bool ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ready_{false};
};

// 200, "tarnix_exporter is Healthy.\n", for every method and query.
platform::http::Handler NewHealthyHandler();

// 200, "tarnix_exporter is Ready.\n", once `readiness` is set; before that
// 503, "tarnix_exporter is not ready yet.\n".
platform::http::Handler NewReadyHandler(std::shared_ptr<const Readiness> readiness);

}  // namespace tarnix::handlers
