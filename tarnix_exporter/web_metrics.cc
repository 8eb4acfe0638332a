#include "tarnix_exporter/web_metrics.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/file.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/desc.h"

namespace tarnix {
namespace {

namespace metrics = platform::metrics;

// The notAfter of the first certificate in a PEM file, as Unix seconds.
std::optional<double> NotAfter(const std::string& path) {
  // The watcher read this file a moment ago; it may have been swapped since.
  platform::Result<std::string> pem = platform::ReadFile(path, platform::kMaxCertificateFileBytes);
  if (!pem.ok()) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::nullopt;
  std::tm tm{};
  const bool ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  if (!ok) return std::nullopt;
  return static_cast<double>(timegm(&tm));
}

class WebConfigCollector : public metrics::Collector {
 public:
  explicit WebConfigCollector(std::shared_ptr<platform::http::WebConfigWatcher> watcher)
      : watcher_(std::move(watcher)),
        successful_(metrics::Desc::New("tarnix_exporter_web_config_last_reload_successful",
                                       "Whether the last read of the web configuration succeeded (1) or was "
                                       "refused and the one before stays in force (0).",
                                       {})),
        success_time_(metrics::Desc::New("tarnix_exporter_web_config_last_reload_success_timestamp_seconds",
                                         "When the web configuration was last read successfully, in Unix seconds.",
                                         {})),
        not_after_(metrics::Desc::New("tarnix_exporter_tls_certificate_not_after_timestamp_seconds",
                                      "When the TLS certificate the exporter serves expires (its notAfter), in "
                                      "Unix seconds.",
                                      {"file"})) {}

  void Describe(metrics::DescSink& sink) override {
    sink.Send(successful_);
    sink.Send(success_time_);
    sink.Send(not_after_);
  }

  void Collect(metrics::MetricSink& sink) override {
    const std::shared_ptr<const platform::http::WebConfig> config = watcher_->Current();
    sink.Send(metrics::NewConstMetric(successful_, metrics::ValueType::kGauge,
                                      watcher_->LastReloadSuccessful() ? 1 : 0, std::vector<std::string>{}));
    const auto when = watcher_->LastReloadSuccessTime().time_since_epoch();
    sink.Send(metrics::NewConstMetric(success_time_, metrics::ValueType::kGauge,
                                      std::chrono::duration<double>(when).count(), std::vector<std::string>{}));
    if (config->tls.has_value()) {
      if (std::optional<double> expires = CertificateExpiry(config)) {
        sink.Send(metrics::NewConstMetric(not_after_, metrics::ValueType::kGauge, *expires,
                                          std::vector<std::string>{config->tls->cert_file}));
      }
    }
  }

 private:
  // The certificate is read once per configuration the watcher puts in
  // force (a rotated file makes a new one), not on every scrape.
  std::optional<double> CertificateExpiry(const std::shared_ptr<const platform::http::WebConfig>& config)
      EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    if (read_for_.lock() != config) {
      read_for_ = config;
      expiry_ = NotAfter(config->tls->cert_file);
    }
    return expiry_;
  }

  const std::shared_ptr<platform::http::WebConfigWatcher> watcher_;
  const metrics::DescPtr successful_;
  const metrics::DescPtr success_time_;
  const metrics::DescPtr not_after_;

  platform::Mutex mu_;
  std::weak_ptr<const platform::http::WebConfig> read_for_ GUARDED_BY(mu_);
  std::optional<double> expiry_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<platform::metrics::Collector> NewWebConfigCollector(
    std::shared_ptr<platform::http::WebConfigWatcher> watcher) {
  return std::make_shared<WebConfigCollector>(std::move(watcher));
}

}  // namespace tarnix
