#include "tarnix_exporter/handlers/probe.h"

#include <chrono>
#include <iterator>
#include <map>
#include <utility>

#include "platform/base/deadline.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/fields.h"
#include "platform/log/log.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tarnix_exporter/handlers/scrape.h"

namespace tarnix::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// Logs each line at most once a minute per key (answer and target): a client that
// names many targets, or asks again and again, must not be able to flood the
// log. Beyond kMaxTracked keys within a minute, one line a minute counts the
// lines left out.
class OncePerMinuteLog {
 public:
  void Warn(const std::string& key, const std::string& line) EXCLUDES(mu_) {
    const Clock::time_point now = Clock::now();
    platform::MutexLock lock(&mu_);
    auto it = last_logged_.find(key);
    if (it != last_logged_.end() && now - it->second < kInterval) return;
    if (it == last_logged_.end() && last_logged_.size() >= kMaxTracked) {
      for (auto old = last_logged_.begin(); old != last_logged_.end();) {
        old = now - old->second >= kInterval ? last_logged_.erase(old) : std::next(old);
      }
      if (last_logged_.size() >= kMaxTracked) {
        ++left_out_;
        if (now - summary_at_ >= kInterval) {
          LOG_WARN(std::to_string(left_out_) +
                   " more probe warnings left out: too many targets within a minute");
          left_out_ = 0;
          summary_at_ = now;
        }
        return;
      }
    }
    last_logged_[key] = now;
    LOG_WARN(line + " (logged at most once a minute for this target)");
  }

 private:
  static constexpr Clock::duration kInterval = std::chrono::minutes(1);
  static constexpr size_t kMaxTracked = 1000;

  platform::Mutex mu_;
  std::map<std::string, Clock::time_point> last_logged_ GUARDED_BY(mu_);
  uint64_t left_out_ GUARDED_BY(mu_) = 0;
  Clock::time_point summary_at_ GUARDED_BY(mu_){};
};

struct ProbeState {
  explicit ProbeState(ProbeConfig c) : config(std::move(c)) {}
  const ProbeConfig config;
  OncePerMinuteLog warnings;
};

// The request's own faults, answered before admission so that they never
// take a slot nor count as refused.
void CheckProbe(const ProbeState& state, const platform::http::Handler& next, platform::http::ResponseWriter& w,
                const platform::http::Request& r) {
  const ProbeConfig& config = state.config;
  const platform::http::QueryValues query = r.Query();
  const std::string text = query.Get("target");
  if (text.empty()) {
    platform::http::WriteError(
        w, "missing the target parameter: ask " + r.path + "?target=HOST:PORT", 400);
    return;
  }
  auto target = cluster::ParseProbeTarget(text);
  if (!target.ok()) {
    platform::http::WriteError(w, target.error().message(), 400);
    return;
  }
  const std::string auth_module = query.Get("auth_module");
  if (!auth_module.empty() && !config.credentials->HasModule(auth_module)) {
    platform::http::WriteError(w, config.credentials->UnknownModuleText(auth_module), 400);
    return;
  }

  // Every line logged while serving this probe names its node.
  platform::log::Fields fields = {{"target", target->Address()}};
  if (!auth_module.empty()) fields.emplace_back("auth_module", auth_module);
  const platform::log::ScopedFields log_fields(fields);
  next(w, r);
}

// A request CheckProbe passed.
void ServeProbe(ProbeState& state, platform::http::ResponseWriter& w, const platform::http::Request& r) {
  const ProbeConfig& config = state.config;
  const platform::http::QueryValues query = r.Query();
  auto parsed = cluster::ParseProbeTarget(query.Get("target"));
  if (!parsed.ok()) {  // only when mounted without CheckProbe in front
    platform::http::WriteError(w, parsed.error().message(), 400);
    return;
  }
  const cluster::ProbeTarget& target = *parsed;
  const std::string auth_module = query.Get("auth_module");

  // The request's deadline bounds the membership check and the scrape alike.
  const platform::Deadline deadline = ScrapeDeadline(r, config.timeouts);
  const std::string address = target.Address();
  if (!config.allowed.Allows(target)) {
    platform::Result<bool> listed = false;
    if (config.membership != nullptr) listed = config.membership->Lists(target, deadline);
    if (!listed.ok()) {
      state.warnings.Warn("503 " + address,
                          "cannot check probe target " + address + ": " + listed.error().message());
      platform::http::WriteError(
          w, "cannot tell whether " + address + " is a node of the cluster: " +
                 listed.error().message(),
          503);
      return;
    }
    if (!*listed) {
      const std::string why = "probe of " + address +
                              " refused: it is not a node of this cluster and "
                              "--probe.allowed-targets does not match it";
      state.warnings.Warn("403 " + address, why);
      platform::http::WriteError(w, why, 403);
      return;
    }
  }

  auto dsn = config.credentials->DsnFor(target, auth_module);
  if (!dsn.ok()) {
    LOG_ERROR("cannot probe " + address + ": " + dsn.error().message());
    platform::http::WriteError(w, "cannot probe " + address + ": " + dsn.error().message());
    return;
  }
  ServeScrape(w, r, *dsn, config.scrapers, collector::NewMetrics(), nullptr, deadline, config.workers);
}

}  // namespace

ProbeHandlers NewProbeHandlers(ProbeConfig config) {
  auto state = std::make_shared<ProbeState>(std::move(config));
  ProbeHandlers h;
  h.check = [state](platform::http::Handler next) -> platform::http::Handler {
    return [state, next = std::move(next)](platform::http::ResponseWriter& w, const platform::http::Request& r) {
      CheckProbe(*state, next, w, r);
    };
  };
  h.serve = [state](platform::http::ResponseWriter& w, const platform::http::Request& r) { ServeProbe(*state, w, r); };
  return h;
}

}  // namespace tarnix::handlers
