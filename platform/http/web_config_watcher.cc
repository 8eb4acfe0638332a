#include "platform/http/web_config_watcher.h"

#include <utility>

#include "platform/http/tls_context.h"
#include "platform/log/log.h"

namespace platform::http {

// `after` with each stamp replaced by the one `before` has for the same path:
// a file that changed while it was being read then counts as changed at the
// next look, and is read again.
std::vector<WebConfigWatcher::Stamp> WebConfigWatcher::StampsSince(std::vector<Stamp> after,
                                                                   const std::vector<Stamp>& before) {
  for (Stamp& a : after) {
    for (const Stamp& b : before) {
      if (a.path == b.path) a = b;
    }
  }
  return after;
}

Result<WebConfigWatcher::Snapshot> WebConfigWatcher::Load(const std::string& path) {
  Result<WebConfig> config = LoadWebConfig(path);
  if (!config.ok()) return config.error();
  Snapshot s;
  if (config->tls.has_value()) {
    Result<std::shared_ptr<boost::asio::ssl::context>> tls = NewTlsContext(*config->tls);
    if (!tls.ok()) return tls.error().Wrap("web config " + path + ": ");
    s.tls = std::move(*tls);
  }
  s.config = std::make_shared<const WebConfig>(std::move(*config));
  return s;
}

std::vector<WebConfigWatcher::Stamp> WebConfigWatcher::StampFiles(const WebConfig* config) const {
  std::vector<std::string> paths = {path_};
  if (config != nullptr && config->tls.has_value()) {
    paths.push_back(config->tls->cert_file);
    paths.push_back(config->tls->key_file);
    if (!config->tls->client_ca_file.empty()) paths.push_back(config->tls->client_ca_file);
  }
  std::vector<Stamp> stamps;
  for (std::string& p : paths) stamps.push_back(platform::StampFile(std::move(p)));
  return stamps;
}

Result<std::shared_ptr<WebConfigWatcher>> WebConfigWatcher::Open(const std::string& path,
                                                                 std::chrono::milliseconds min_reread_interval) {
  auto w = std::make_shared<WebConfigWatcher>(OpenKey(), path, min_reread_interval);
  MutexLock lock(&w->mu_);
  std::vector<Stamp> before = w->StampFiles(nullptr);
  Result<Snapshot> s = Load(path);
  if (!s.ok()) return s.error();
  w->current_ = std::make_shared<const Snapshot>(std::move(*s));
  w->seen_ = StampsSince(w->StampFiles(w->current_->config.get()), before);
  w->last_success_ = std::chrono::system_clock::now();
  return w;
}

namespace {

// What a new configuration would take away that the one in force gives.
std::string LowersSecurity(const WebConfig& in_force, const WebConfig& next) {
  if (in_force.tls.has_value() && !next.tls.has_value()) return "it turns TLS off";
  if (!in_force.basic_auth_users.empty() && next.basic_auth_users.empty()) {
    return "it turns basic authentication off";
  }
  return "";
}

}  // namespace

Error WebConfigWatcher::ReadAgainLocked(const std::vector<Stamp>& now) {
  last_reread_ = std::chrono::steady_clock::now();
  Result<Snapshot> s = Load(path_);
  Error err;
  if (!s.ok()) {
    err = s.error();
  } else if (std::string lowered = LowersSecurity(*current_->config, *s->config); !lowered.empty()) {
    err = Error("web config " + path_ + ": refused because " + lowered +
                " (an empty or half-written file reads that way too); restart the exporter to do that");
  }
  if (!err.ok()) {
    last_ok_ = false;
    LOG_ERROR("Reading the web configuration again failed; the last good one stays in force: " + err.message());
    return err;
  }
  current_ = std::make_shared<const Snapshot>(std::move(*s));
  // A new configuration can name other files: watch those from now on.
  seen_ = StampsSince(StampFiles(current_->config.get()), now);
  auth_cache_.Retain(current_->config->basic_auth_users);
  last_ok_ = true;
  last_success_ = std::chrono::system_clock::now();
  LOG_INFO("Web configuration read again from " + path_ + (current_->tls ? " (TLS on)" : " (TLS off)"));
  return {};
}

Error WebConfigWatcher::Reload() {
  MutexLock lock(&mu_);
  std::vector<Stamp> now = StampFiles(current_->config.get());
  seen_ = now;
  return ReadAgainLocked(now);
}

bool WebConfigWatcher::LastReloadSuccessful() const {
  MutexLock lock(&mu_);
  return last_ok_;
}

std::chrono::system_clock::time_point WebConfigWatcher::LastReloadSuccessTime() const {
  MutexLock lock(&mu_);
  return last_success_;
}

std::shared_ptr<const WebConfigWatcher::Snapshot> WebConfigWatcher::Refresh() {
  MutexLock lock(&mu_);
  // The files named by the last good configuration; a file a broken new one
  // names is noticed once the configuration file changes again.
  std::vector<Stamp> now = StampFiles(current_->config.get());
  if (now == seen_) return current_;
  // seen_ stays as it was, so that a later look still finds the change.
  if (last_reread_.has_value() && std::chrono::steady_clock::now() - *last_reread_ < min_reread_interval_) {
    return current_;
  }
  seen_ = now;
  (void)ReadAgainLocked(now);  // logged there; the last good one stays
  return current_;
}

std::shared_ptr<boost::asio::ssl::context> WebConfigWatcher::TlsContext() { return Refresh()->tls; }

std::shared_ptr<const WebConfig> WebConfigWatcher::Current() { return Refresh()->config; }

bool WebConfigWatcher::Authorized(const WebConfig& config, const Request& request) {
  const std::string header = request.Header("Authorization");
  std::string user, password;
  if (!ParseBasicAuthorization(header, &user, &password)) {
    LOG_DEBUG("Request from " + request.remote_addr + " without basic auth credentials");
    return false;
  }
  auto it = config.basic_auth_users.find(user);
  bool ok;
  if (it == config.basic_auth_users.end()) {
    // Pay for a bcrypt anyway, so that the answer's timing does not tell
    // which user names exist.
    (void)BcryptMatches(password, config.basic_auth_users.begin()->second);
    ok = false;
  } else {
    ok = auth_cache_.Check(user, it->second, password);
  }
  if (!ok) LOG_DEBUG("Failed basic auth login from " + request.remote_addr + " for user " + platform::Quote(user));
  return ok;
}

Handler WebConfigWatcher::Wrap(Handler next) {
  return [self = shared_from_this(), next = std::move(next)](ResponseWriter& w, const Request& r) {
    std::shared_ptr<const WebConfig> config = self->Current();
    for (const auto& [name, value] : config->headers) w.SetHeader(name, value);
    if (!config->basic_auth_users.empty() && !self->Authorized(*config, r)) {
      w.SetHeader("WWW-Authenticate", "Basic");
      WriteError(w, "Unauthorized", 401);
      return;
    }
    next(w, r);
  };
}

}  // namespace platform::http
