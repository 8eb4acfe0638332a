// WebConfigWatcher: the web configuration in force, re-read when the file or
// a certificate, key or CA file it names changes, so that certificates and
// users rotate without a restart.
//
//   auto web = WebConfigWatcher::Open("/etc/tarnix/web.yml");
//   if (!web.ok()) { /* start-up error: web.error().message() */ }
//   options.tls_context = [w = *web] { return w->TlsContext(); };
//   server.Serve((*web)->Wrap(router_handler));
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/basic_auth.h"
#include "platform/http/response.h"
#include "platform/http/web_config.h"

namespace platform::http {

class WebConfigWatcher : public std::enable_shared_from_this<WebConfigWatcher> {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Connections trigger at most one re-read in this time.
  static constexpr std::chrono::milliseconds kMinRereadInterval{1000};

  // Reads and checks the file and builds its TLS context; every failure here
  // (unknown key, missing file, bad certificate, ...) is a start-up error.
  // `min_reread_interval` is kMinRereadInterval but in tests that rewrite
  // the files faster than that.
  static Result<std::shared_ptr<WebConfigWatcher>> Open(
      const std::string& path, std::chrono::milliseconds min_reread_interval = kMinRereadInterval);
  // For Open alone: a watcher is always shared.
  WebConfigWatcher(OpenKey, std::string path, std::chrono::milliseconds min_reread_interval)
      : path_(std::move(path)), min_reread_interval_(min_reread_interval) {}

  // For each new connection: the TLS context to speak, or null for plain
  // HTTP. Looks at the files first (a few stat calls) and re-reads them when
  // one changed, at once when the last re-read was at least
  // min_reread_interval ago and otherwise at the first look after that: the
  // reading runs on the thread that accepts connections, and a flood of
  // them while a file keeps changing must not turn into a read each. A
  // re-read that fails keeps the last good configuration and logs one error
  // per change of the files.
  std::shared_ptr<boost::asio::ssl::context> TlsContext() EXCLUDES(mu_);

  // The configuration in force, after the same look at the files.
  std::shared_ptr<const WebConfig> Current() EXCLUDES(mu_);

  // Reads the files again whether or not they changed (SIGHUP), with the
  // same rules as a re-read on change. Returns what failed, or success.
  Error Reload() EXCLUDES(mu_);

  // The outcome of the last read: true after the first one and after every
  // good re-read, false after a broken one; and when a read last succeeded.
  bool LastReloadSuccessful() const EXCLUDES(mu_);
  std::chrono::system_clock::time_point LastReloadSuccessTime() const EXCLUDES(mu_);

  // A re-read never lowers security: a configuration that turns TLS off, or
  // basic authentication off, while they are on is refused like a broken one
  // (an emptied or half-written file reads as exactly that). Turning them
  // off takes a restart.

  // `next` behind the configuration: every answer gets the configured
  // headers (set before `next` runs, so a handler that sets the same header
  // replaces the value); with users configured, a request without a valid
  // user and password is answered 401 with "WWW-Authenticate: Basic" and
  // never reaches `next`. A failed login is logged at debug with the user
  // name only. The returned handler keeps this watcher alive.
  Handler Wrap(Handler next);

 private:
  struct Snapshot {
    std::shared_ptr<const WebConfig> config;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  };
  using Stamp = platform::FileStamp;

  static Result<Snapshot> Load(const std::string& path);
  std::vector<Stamp> StampFiles(const WebConfig* config) const;
  static std::vector<Stamp> StampsSince(std::vector<Stamp> after, const std::vector<Stamp>& before);
  std::shared_ptr<const Snapshot> Refresh() EXCLUDES(mu_);
  // Reads the files and puts the result in force unless it is broken or
  // lowers security; the error says which.
  Error ReadAgainLocked(const std::vector<Stamp>& now) REQUIRES(mu_);
  bool Authorized(const WebConfig& config, const Request& request);

  const std::string path_;
  const std::chrono::milliseconds min_reread_interval_;
  BasicAuthCache auth_cache_;
  mutable Mutex mu_;
  std::shared_ptr<const Snapshot> current_ GUARDED_BY(mu_);
  bool last_ok_ GUARDED_BY(mu_) = true;
  std::chrono::system_clock::time_point last_success_ GUARDED_BY(mu_);
  // The files as they were at the last attempt to read them, good or not.
  std::vector<Stamp> seen_ GUARDED_BY(mu_);
  // Unset until the first re-read, which is never held back.
  std::optional<std::chrono::steady_clock::time_point> last_reread_ GUARDED_BY(mu_);
};

}  // namespace platform::http
