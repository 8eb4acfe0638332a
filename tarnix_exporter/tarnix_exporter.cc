// tarnix_exporter: serves a Tarnix node's metrics, samples, topology and role
// over HTTP. Start-up is single-threaded and fixes every setting; serving
// only reads them.
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/flags/flags.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/value.h"
#include "platform/version/version.h"
#include "tarnix_exporter/admission.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/credentials.h"
#include "tarnix_exporter/handlers/health.h"
#include "tarnix_exporter/memory.h"
#include "tarnix_exporter/sampler/sampler.h"
#include "tarnix_exporter/serve.h"
#include "tarnix_exporter/settings.h"
#include "tarnix_exporter/web.h"

namespace tarnix {
namespace {

namespace metrics = platform::metrics;

// The build-information gauge: one constant series, value 1.
class BuildInfoCollector : public metrics::Collector {
 public:
  BuildInfoCollector()
      : desc_(metrics::Desc::New(
            metrics::BuildFqName(kProgram, "", "build_info"),
            platform::version::BuildInfoHelp(kProgram),
            std::vector<std::string>(platform::version::kBuildInfoLabels.begin(),
                                     platform::version::kBuildInfoLabels.end()))) {}
  void Describe(metrics::DescSink& sink) override { sink.Send(desc_); }
  void Collect(metrics::MetricSink& sink) override {
    const auto values = platform::version::BuildInfoLabelValues();
    sink.Send(metrics::NewConstMetric(desc_, metrics::ValueType::kGauge, 1,
                                      std::vector<std::string>(values.begin(), values.end())));
  }

 private:
  metrics::DescPtr desc_;
};

std::string BaseName(const char* path) {
  std::string p = path ? path : kProgram;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int Main(int argc, char** argv) {
  SetUpSignals();
  TuneAllocator();
  const ScraperList scrapers = collector::ScraperRegistry();
  const SamplerList samplers = sampler::SamplerRegistry();
  if (platform::Error err =
          metrics::DefaultRegistry().Register(std::make_shared<BuildInfoCollector>());
      !err.ok()) {
    LOG_FATAL("Error registering the build information gauge: " + err.message());
  }

  std::vector<std::string> arguments(argv + 1, argv + argc);
  LOG_INFO("Arguments: " + platform::log::FormatList(arguments));

  Settings settings;
  platform::flags::FlagSet flags(BaseName(argv[0]));
  DescribeForManual(flags);
  DefineFlags(flags, settings, scrapers, samplers);
  flags.ParseOrExit(argc, argv);
  if (platform::Error err = platform::log::Configure(settings.log_level, settings.log_format);
      !err.ok()) {
    // The validators accepted both values, so this is a failure of the target
    // itself (for example no system log to connect to).
    std::cerr << BaseName(argv[0]) << ": error: " << err.message() << ", try --help\n";
    return 1;
  }
  platform::http::ServerOptions server_options = ServerOptionsOrExit(settings);
  const Admission admission = Admission::NewOrExit(settings);
  server_options.max_handler_threads = admission.HandlerThreads();
  LOG_INFO(std::string("Starting tarnix_exporter ") + platform::version::Summary());
  LOG_INFO("Build context " + platform::version::BuildContext());

  const Credentials credentials = LoadCredentialsOrExit(settings);

  platform::http::Router router;
  auto readiness = std::make_shared<handlers::Readiness>();
  MountRoutes(router, BuildRoutes(settings, credentials, scrapers, samplers, readiness, admission), admission);
  return Serve(settings, std::move(server_options), router, credentials, *readiness);
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
