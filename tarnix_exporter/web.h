// The HTTP front door at start-up: its flags, the open-files limit, and
// serving until SIGTERM or SIGINT, re-reading configuration on SIGHUP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/http/web_config_watcher.h"

namespace tarnix {

// The values of the --web.* limit flags.
struct WebFlags {
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds shutdown_timeout{0};
  int64_t max_connections = 0;
  int64_t max_requests = 0;
  int64_t max_header_bytes = 0;
  // --web.config.file: TLS, basic auth and headers; empty means plain HTTP
  // without authentication.
  std::string config_file;

  // The server options these values give, or an error naming the flag that
  // is out of range.
  platform::Result<platform::http::ServerOptions> ServerOptions() const;
};

// What --help says of the TLS connections the server keeps open at most,
// e.g. "... at most 682 TLS connections stay open while idle or stalled ...",
// computed from the default head budget and a TLS connection's cost.
std::string TlsConnectionBound();

// Defines the flags on `flags`; `out` receives their values on parsing.
void DefineWebFlags(platform::flags::FlagSet& flags, WebFlags* out);

// Reads --web.config.file when given and puts it in front of `handler`: the
// server's options get its TLS context (consulted for each connection, so
// certificates rotate without a restart) and the returned handler asks for
// its users and adds its headers. Without the flag, `handler` is returned as
// is. Errors name the file and what is wrong in it. `watcher`, when given,
// receives the configuration's watcher (null without the flag), for SIGHUP
// and the reload metrics.
platform::Result<platform::http::Handler> ApplyWebConfig(
    const WebFlags& flags, platform::http::ServerOptions& options, platform::http::Handler handler,
    std::shared_ptr<platform::http::WebConfigWatcher>* watcher = nullptr);

// Raises the soft limit of open files to the hard limit, so that a
// connection cap of thousands is reachable; returns the limit now in force.
uint64_t RaiseOpenFilesLimit();

// Ignores SIGPIPE (a write to a closed pipe, say a log reader that went
// away, is an error to handle, not the end of the process) and blocks
// SIGTERM, SIGINT and SIGHUP in the calling thread, so that every thread
// started afterwards has them blocked and ServeUntilSignal alone takes them.
// Call first thing in main, before any thread starts.
void SetUpSignals();

// Serves until Serve ends; SetUpSignals must have run. The first SIGTERM or
// SIGINT begins an orderly shutdown (see Server::BeginShutdown: at
// `shutdown_timeout` the requests still running are cut and their node work
// cancelled); a second one ends the process at once, by that signal. Should
// the requests' threads still not have let go 1.5 s after the timeout (a
// node that ignores even KILL QUERY), the process logs what it cut and exits
// 0 anyway, so a shutdown always ends. SIGHUP calls `on_reload` (on the
// signal thread) and never ends the process.
platform::Error ServeUntilSignal(platform::http::Server& server, platform::http::Handler handler,
                                 std::chrono::milliseconds shutdown_timeout,
                                 const std::function<void()>& on_reload);

}  // namespace tarnix
