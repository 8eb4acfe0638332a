// What the endpoint's own security is doing, as metrics of the default
// registry: whether the web configuration's last read succeeded and when one
// last did, and when the served TLS certificate expires, so that an alert
// fires before it does.
#pragma once

#include <memory>

#include "platform/http/web_config_watcher.h"
#include "platform/metrics/collector.h"

namespace tarnix {

// tarnix_exporter_web_config_last_reload_successful,
// tarnix_exporter_web_config_last_reload_success_timestamp_seconds and, while
// TLS is on, tarnix_exporter_tls_certificate_not_after_timestamp_seconds{file}
// (the certificate file as read at collection time; absent when it cannot be
// read). Safe for concurrent collection.
std::shared_ptr<platform::metrics::Collector> NewWebConfigCollector(
    std::shared_ptr<platform::http::WebConfigWatcher> watcher);

}  // namespace tarnix
