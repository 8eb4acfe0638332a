// The process-wide leveled logger.
//
// Until Configure succeeds, lines at info and above go to standard error as
// plain text. Each line carries the time (UTC, RFC 3339 with milliseconds),
// the level, the source position of the logging call (file base name and
// line) and the message, and is written with a single write, so lines of
// concurrent threads never interleave.
//
// Plain text:  time=2026-12-16T14:32:43.123Z level=info source=main.cc:42 msg="Listening on :9104"
// JSON:        {"level":"info","msg":"Listening on :9104","source":"main.cc:42","time":"2026-12-16T14:32:43.123Z"}
//
// Use the macros: they skip building the message when its level is off.
//   LOG_INFO("Listening on " + address);
// LOG_FATAL always ends the process with exit status 1, after writing its
// line when fatal lines are enabled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/strings.h"

namespace platform::log {

// Ordered by severity.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "trace", "debug", "info", "warn", "error", "fatal" or "panic".
std::string_view LevelName(Level level);

// Accepts the level names above and "warning", in any case.
platform::Result<Level> ParseLevel(std::string_view text);

// Validators for the log.level and log.format flags; the message of a failed
// Error is what the operator is told.
//   format: "logfmt" | "json"   (standard error, as "logger:stderr" [?json=true])
//           "logger:stderr" | "logger:stdout"  [?json=true]
//           "logger:syslog?appname=NAME&local=D"  [&json=true]  (D is 0..7)
platform::Error ValidateLevel(std::string_view text);
platform::Error ValidateFormat(std::string_view text);

// Takes the level and target for every later line. On failure nothing
// changes. May run while other threads log.
platform::Error Configure(std::string_view level, std::string_view format);

// True when lines at `level` are written.
bool Enabled(Level level);

// Writes one line at `level` (when enabled). `file` is a path whose base name
// is shown. A kPanic line aborts the process after it is written.
void Write(Level level, const char* file, int line, std::string_view message);

// Writes the line (when fatal lines are enabled) and exits with status 1.
[[noreturn]] void Fatal(const char* file, int line, std::string_view message);

// How a list of texts prints in a line: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Test seam: the system-log target sends to this datagram socket path
// instead of "/dev/log". Call before Configure.
void SetSyslogPathForTesting(std::string path);

}  // namespace platform::log

#define LOG_AT_LEVEL_(level, message)                                  \
  do {                                                                 \
    if (::platform::log::Enabled(level))                               \
      ::platform::log::Write((level), __FILE__, __LINE__, (message));  \
  } while (0)

#define LOG_TRACE(message) LOG_AT_LEVEL_(::platform::log::Level::kTrace, message)
#define LOG_DEBUG(message) LOG_AT_LEVEL_(::platform::log::Level::kDebug, message)
#define LOG_INFO(message) LOG_AT_LEVEL_(::platform::log::Level::kInfo, message)
#define LOG_WARN(message) LOG_AT_LEVEL_(::platform::log::Level::kWarn, message)
#define LOG_ERROR(message) LOG_AT_LEVEL_(::platform::log::Level::kError, message)
#define LOG_FATAL(message) ::platform::log::Fatal(__FILE__, __LINE__, (message))
