// The HTTP front door at start-up: its flags, the open-files limit, and
// serving until SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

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

// Defines the flags on `flags`; `out` receives their values on parsing.
void DefineWebFlags(platform::flags::FlagSet& flags, WebFlags* out);

// Reads --web.config.file when given and puts it in front of `handler`: the
// server's options get its TLS context (consulted for each connection, so
// certificates rotate without a restart) and the returned handler asks for
// its users and adds its headers. Without the flag, `handler` is returned as
// is. Errors name the file and what is wrong in it.
platform::Result<platform::http::Handler> ApplyWebConfig(const WebFlags& flags,
                                                         platform::http::ServerOptions& options,
                                                         platform::http::Handler handler);

// Raises the soft limit of open files to the hard limit, so that a
// connection cap of thousands is reachable; returns the limit now in force.
uint64_t RaiseOpenFilesLimit();

// Serves until Serve ends. The first SIGTERM or SIGINT begins an orderly
// shutdown (see Server::BeginShutdown); a second one ends the process at
// once, by that signal. Call before any other thread has started: the two
// signals are blocked in every thread and taken by one of its own.
platform::Error ServeUntilSignal(platform::http::Server& server, platform::http::Handler handler);

}  // namespace tarnix
