#include "tarnix_exporter/web.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/thread.h"
#include "platform/http/server.h"
#include "platform/http/web_config_watcher.h"
#include "platform/log/log.h"

namespace tarnix {

std::string TlsConnectionBound() {
  const size_t budget = platform::http::ServerOptions{}.head_budget;
  return "TLS connections are bounded besides by the " + platform::ByteSizeText(budget) +
         " the server may hold for unfinished requests and TLS state, at " +
         platform::ByteSizeText(platform::http::kTlsConnectionCost) + " each: at most " +
         std::to_string(budget / platform::http::kTlsConnectionCost) +
         " TLS connections stay open while idle or stalled, and each one beyond closes the one stalled longest.";
}

void DefineWebFlags(platform::flags::FlagSet& flags, WebFlags* out) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  flags.Duration("web.read-header-timeout",
                 "Time a client has to send a whole request head; past it the connection is closed. 0 means no limit.",
                 milliseconds(seconds(10)), &out->read_header_timeout);
  flags.Duration("web.idle-timeout", "Time a kept-alive connection may wait for its next request. 0 means no limit.",
                 milliseconds(minutes(5)), &out->idle_timeout);
  flags.Duration("web.write-timeout",
                 "Time a write of an answer may make no progress before the connection is closed (and a sampler "
                 "writing to it stopped). 0 means no limit.",
                 milliseconds(minutes(2)), &out->write_timeout);
  flags.Duration("web.shutdown-timeout",
                 "On SIGTERM or SIGINT, time requests in progress get to finish before their connections are cut. "
                 "0 means no limit.",
                 milliseconds(seconds(10)), &out->shutdown_timeout);
  flags.Int("web.max-connections",
            "Open connections at once, plain or TLS; at the cap the connection stalled longest, or else the oldest "
            "idle one, is closed to make room. " + TlsConnectionBound(),
            10000, &out->max_connections);
  flags.Int("web.max-requests",
            "Requests that talk to the node at once (metrics, samples, cluster, role port); one more is answered "
            "503 at once. 0 means no cap.",
            40, &out->max_requests);
  flags.Int("web.max-header-bytes", "Largest request head accepted; a larger one is answered 431.", 64 << 10,
            &out->max_header_bytes);
  flags.String("web.config.file",
               "Path to a web configuration file (YAML) that turns on TLS, client certificates, basic "
               "authentication and extra response headers. It is read again when it or a file it names changes, "
               "so certificates and users rotate without a restart. Empty means plain HTTP without "
               "authentication.",
               "", &out->config_file);
}

platform::Result<platform::http::Handler> ApplyWebConfig(
    const WebFlags& flags, platform::http::ServerOptions& options, platform::http::Handler handler,
    std::shared_ptr<platform::http::WebConfigWatcher>* watcher) {
  if (flags.config_file.empty()) {
    LOG_INFO("TLS is disabled and basic authentication is off (no --web.config.file)");
    return handler;
  }
  auto web = platform::http::WebConfigWatcher::Open(flags.config_file);
  if (!web.ok()) return web.error();
  std::shared_ptr<const platform::http::WebConfig> config = (*web)->Current();
  // Only whether each is on and how many users there are: never a hash.
  LOG_INFO("Web configuration " + flags.config_file + ": TLS is " + (config->tls ? "enabled" : "disabled") +
           ", basic authentication is " +
           (config->basic_auth_users.empty()
                ? std::string("off")
                : "on for " + std::to_string(config->basic_auth_users.size()) + " user(s)"));
  if (config->tls && config->tls->client_auth_type == platform::http::ClientAuth::kVerifyClientCertIfGiven &&
      config->tls->client_ca_file.empty()) {
    LOG_WARN("Web configuration " + flags.config_file +
             ": client_auth_type VerifyClientCertIfGiven without client_ca_file checks an offered client "
             "certificate against the system's CAs and lets clients without one in; set client_ca_file to "
             "accept only your own CA's certificates");
  }
  options.tls_context = [w = *web] { return w->TlsContext(); };
  if (watcher != nullptr) *watcher = *web;
  return (*web)->Wrap(std::move(handler));
}

platform::Result<platform::http::ServerOptions> WebFlags::ServerOptions() const {
  platform::http::ServerOptions o;
  if (max_connections < 1) return platform::Error("--web.max-connections must be at least 1");
  if (max_requests < 0) return platform::Error("--web.max-requests must be 0 (no cap) or more");
  if (max_header_bytes < 1024) return platform::Error("--web.max-header-bytes must be at least 1024");
  o.max_connections = static_cast<size_t>(max_connections);
  o.max_header_bytes = static_cast<size_t>(max_header_bytes);
  o.read_header_timeout = read_header_timeout;
  o.idle_timeout = idle_timeout;
  o.write_timeout = write_timeout;
  o.shutdown_timeout = shutdown_timeout;
  // Capped requests leave threads for the cheap paths; without a cap the
  // pool still has a bound, and requests beyond it wait for a thread.
  o.max_handler_threads = max_requests > 0 ? static_cast<size_t>(max_requests) + 8 : 256;
  return o;
}

uint64_t RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

namespace {

// The signals the serve loop takes: stop (TERM, INT) and re-read (HUP).
sigset_t TakenSignals() {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGHUP);
  return taken;
}

// What the signal thread and the serving thread share while serving; the
// serving thread reads `first` and `signalled` only after joining the other.
struct SignalWatch {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> served{false};
  Clock::time_point signalled;
  int first = 0;  // the first stop signal taken

  std::string Took() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()) +
           "ms";
  }
  const char* FirstName() const { return first == SIGTERM ? "SIGTERM" : "SIGINT"; }
};

// A second stop signal: the operator wants out now.
[[noreturn]] void DieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The signal thread: takes the signals until the server is done serving.
void WatchSignals(SignalWatch* watch, platform::http::Server& server, std::chrono::milliseconds shutdown_timeout,
                  const std::function<void()>& on_reload) {
  const sigset_t taken = TakenSignals();
  while (!watch->served.load()) {
    timespec wait{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&taken, nullptr, &wait);
    if (watch->first != 0 && shutdown_timeout.count() > 0 &&
        SignalWatch::Clock::now() - watch->signalled > shutdown_timeout + std::chrono::milliseconds(1500)) {
      // The server cut every connection and cancelled the node work at the
      // timeout; a thread that still has not let go waits on something
      // that will not end. Leaving now is the operator's wish.
      LOG_WARN(std::string("Shut down on ") + watch->FirstName() + " in " + watch->Took() +
               ", cutting requests still in progress after --web.shutdown-timeout; their node work did not end "
               "in time and was abandoned");
      ::_exit(0);
    }
    if (sig <= 0) continue;
    if (sig == SIGHUP) {
      LOG_INFO("SIGHUP: reading the configuration files again");
      if (on_reload) on_reload();
      continue;
    }
    if (watch->first == 0) {
      watch->first = sig;
      watch->signalled = SignalWatch::Clock::now();
      server.BeginShutdown();
      continue;
    }
    DieBy(sig);
  }
}

}  // namespace

void SetUpSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t taken = TakenSignals();
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
}

platform::Error ServeUntilSignal(platform::http::Server& server, platform::http::Handler handler,
                                 std::chrono::milliseconds shutdown_timeout,
                                 const std::function<void()>& on_reload) {
  SignalWatch watch;
  platform::Result<std::thread> watcher = platform::StartWorkerThread(
      "signals", [&] { WatchSignals(&watch, server, shutdown_timeout, on_reload); });
  if (!watcher.ok()) return watcher.error().Wrap("cannot start the thread that waits for signals: ");
  platform::Error err = server.Serve(std::move(handler));
  watch.served = true;
  watcher->join();
  if (err.ok() && watch.first != 0) {
    LOG_INFO(std::string("Shut down on ") + watch.FirstName() + " in " + watch.Took() +
             (server.CutRequests() ? ", cutting requests still in progress after --web.shutdown-timeout and "
                                     "cancelling their node work"
                                   : ", every request finished"));
  }
  return err;
}

}  // namespace tarnix
