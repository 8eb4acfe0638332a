#include "platform/log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/base/json_string.h"
#include "platform/base/no_destructor.h"
#include "platform/base/strings.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "platform/log/fields.h"

namespace platform::log {
namespace {

// Syslog severities (RFC 5424) and the first local facility.
constexpr int kSevCrit = 2, kSevErr = 3, kSevWarning = 4, kSevNotice = 5, kSevInfo = 6,
              kSevDebug = 7;
constexpr int kFacilityLocal0 = 16;

enum class Stream { kStderr, kStdout, kSyslog };

struct Target {
  Stream stream = Stream::kStderr;
  bool json = false;
  std::string appname;  // syslog only
  int local = 0;        // syslog only: 0..7
};

// The first value of `key` in a URL query; pairs that do not decode are
// skipped, as a lenient URL reader does.
std::string QueryGet(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!platform::QueryUnescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string_view::npos && !platform::QueryUnescape(pair.substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return "";
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The URL `text` without its fragment, split at the scheme's ":" when it
// has one: the scheme, lower-cased, and `*rest` what follows it.
std::string SplitScheme(std::string_view text, std::string_view* rest) {
  *rest = text;
  if (size_t hash = rest->find('#'); hash != std::string_view::npos) *rest = rest->substr(0, hash);
  size_t colon = rest->find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar((*rest)[i], i == 0)) return "";
  }
  std::string scheme = platform::AsciiLower(rest->substr(0, colon));
  *rest = rest->substr(colon + 1);
  return scheme;
}

// The syslog target's parameters from the URL query.
platform::Error ParseSyslog(std::string_view query, Target* target) {
  target->stream = Stream::kSyslog;
  target->appname = QueryGet(query, "appname");
  if (target->appname.empty()) return platform::Error("missing appname parameter");
  std::string local = QueryGet(query, "local");
  if (local.empty()) return platform::Error("missing local parameter");
  std::string_view digits = local;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long value = 0;
  bool valid = !digits.empty() && digits.size() <= 9;
  for (char c : digits) {
    if (c < '0' || c > '9') valid = false;
    else value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (!valid || value < 0 || value > 7)
    return platform::Error("invalid local(" + local + ") for syslog");
  target->local = static_cast<int>(value);
  return platform::Error();
}

platform::Result<Target> ParseFormat(std::string_view text) {
  // The words the Prometheus toolkit's exporters take, so that the same
  // flag works across an operator's exporters.
  if (text == "logfmt" || text == "json") {
    Target target;
    target.json = text == "json";
    return target;
  }
  std::string_view rest;
  std::string scheme = SplitScheme(text, &rest);
  if (scheme != "logger") return platform::Error("invalid scheme " + scheme);

  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // "logger://x" or "logger:/x" is a hierarchical URL with no opaque part.
  std::string_view name = (!rest.empty() && rest[0] == '/') ? std::string_view() : rest;

  Target target;
  target.json = QueryGet(query, "json") == "true";
  if (name == "stderr") {
    target.stream = Stream::kStderr;
  } else if (name == "stdout") {
    target.stream = Stream::kStdout;
  } else if (name == "syslog") {
    if (platform::Error err = ParseSyslog(query, &target); !err.ok()) return err;
  } else if (name == "eventlog") {
    return platform::Error("system does not support eventlog");
  } else {
    return platform::Error("unsupported logger " + Quote(name));
  }
  return target;
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kFatal:
    case Level::kPanic: return kSevCrit;
    case Level::kError: return kSevErr;
    case Level::kWarn: return kSevWarning;
    case Level::kInfo: return kSevInfo;
    case Level::kDebug: return kSevDebug;
    default: return kSevNotice;
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends lines to the local system log socket. A missing log daemon loses the
// lines but never stops the program; the socket is reopened on the next line.
class SyslogWriter {
 public:
  SyslogWriter(std::string path, std::string appname, int local)
      : path_(std::move(path)), appname_(std::move(appname)), facility_(kFacilityLocal0 + local) {}

  void Send(int severity, std::string_view message, std::time_t now) {
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm_local);
    // Appended piece by piece: g++ 12 reports a false -Wrestrict on the
    // chain of operator+ that this replaces.
    std::string packet;
    packet.reserve(64 + appname_.size() + message.size());
    packet += '<';
    packet += std::to_string(facility_ * 8 + severity);
    packet += '>';
    packet += stamp;
    packet += ' ';
    packet += appname_;
    packet += '[';
    packet += std::to_string(::getpid());
    packet += "]: ";
    packet += message;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_.valid() && !Connect()) return;
      if (::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return;
      fd_.reset();
    }
  }

 private:
  bool Connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return false;
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fd_.reset();
      return false;
    }
    return true;
  }

  std::string path_;
  std::string appname_;
  int facility_;
  platform::UniqueFd fd_;
};

// The JSON format's spelling of strings, kept as the lines have always had it.
constexpr platform::JsonStringOptions kJsonLine = {.escape_html = false, .short_backspace_formfeed = true};

struct Logger {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  platform::Mutex mu;  // also held for every write, so lines never interleave
  Target target GUARDED_BY(mu);
  std::unique_ptr<SyslogWriter> syslog GUARDED_BY(mu);
  std::string syslog_path GUARDED_BY(mu) = "/dev/log";
};

Logger& TheLogger() {
  static platform::NoDestructor<Logger> logger;  // threads may log during exit
  return *logger;
}

std::string_view BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

std::string Rfc3339Millis(const timespec& ts) {
  struct tm tm_utc;
  gmtime_r(&ts.tv_sec, &tm_utc);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// logfmt: bare when the value has no blank, quote, '=' or control character.
void AppendLogfmtValue(std::string* out, std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) bare = false;
  }
  if (bare) out->append(value);
  else out->append(Quote(value));
}

// The fields of the thread's ScopedFields, outermost first.
thread_local Fields thread_fields;

std::string FormatLine(const Target& target, Level level, std::string_view source,
                       std::string_view message, const std::string& time) {
  std::string line;
  line.reserve(message.size() + 96);
  if (target.json) {
    // Keys in sorted order, the fields among the line's own.
    std::vector<std::pair<std::string_view, std::string_view>> keys = {
        {"level", LevelName(level)}, {"msg", message}, {"source", source}, {"time", time}};
    for (const auto& [key, value] : thread_fields) keys.emplace_back(key, value);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (target.stream == Stream::kSyslog) line += "@cee:";
    char separator = '{';
    for (const auto& [key, value] : keys) {
      line += separator;
      separator = ',';
      AppendJsonString(&line, key, kJsonLine);
      line += ':';
      AppendJsonString(&line, value, kJsonLine);
    }
    line += "}";
  } else {
    line += "time=";
    line += time;
    line += " level=";
    line += LevelName(level);
    line += " source=";
    AppendLogfmtValue(&line, source);
    line += " msg=";
    AppendLogfmtValue(&line, message);
    for (const auto& [key, value] : thread_fields) {
      line += ' ';
      line += key;
      line += '=';
      AppendLogfmtValue(&line, value);
    }
  }
  line += '\n';
  return line;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
  }
  return "unknown";
}

platform::Result<Level> ParseLevel(std::string_view text) {
  std::string name = platform::AsciiLower(text);
  if (name == "trace") return Level::kTrace;
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn" || name == "warning") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  if (name == "panic") return Level::kPanic;
  return platform::Error("unknown log level " + Quote(text));
}

platform::Error ValidateLevel(std::string_view text) {
  auto level = ParseLevel(text);
  return level.ok() ? platform::Error() : level.error();
}

platform::Error ValidateFormat(std::string_view text) {
  auto target = ParseFormat(text);
  return target.ok() ? platform::Error() : target.error();
}

platform::Error Configure(std::string_view level_text, std::string_view format) {
  auto level = ParseLevel(level_text);
  if (!level.ok()) return level.error();
  auto target = ParseFormat(format);
  if (!target.ok()) return target.error();
  Logger& logger = TheLogger();
  platform::MutexLock lock(&logger.mu);
  logger.target = *target;
  logger.syslog.reset();
  if (target->stream == Stream::kSyslog)
    logger.syslog = std::make_unique<SyslogWriter>(logger.syslog_path, target->appname, target->local);
  logger.level.store(static_cast<int>(*level), std::memory_order_relaxed);
  return platform::Error();
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= TheLogger().level.load(std::memory_order_relaxed);
}

ScopedFields::ScopedFields(const Fields& fields) : restore_size_(thread_fields.size()) {
  thread_fields.insert(thread_fields.end(), fields.begin(), fields.end());
}

ScopedFields::~ScopedFields() { thread_fields.resize(restore_size_); }

Fields CurrentFields() { return thread_fields; }

void Write(Level level, const char* file, int line, std::string_view message) {
  if (!Enabled(level)) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::string time = Rfc3339Millis(now);
  std::string source(BaseName(file));
  source += ':';
  source += std::to_string(line);
  Logger& logger = TheLogger();
  {
    platform::MutexLock lock(&logger.mu);
    std::string text = FormatLine(logger.target, level, source, message, time);
    switch (logger.target.stream) {
      case Stream::kStderr: WriteAll(STDERR_FILENO, text); break;
      case Stream::kStdout: WriteAll(STDOUT_FILENO, text); break;
      case Stream::kSyslog:
        text.pop_back();  // the system log frames its own lines
        logger.syslog->Send(SyslogSeverity(level), text, now.tv_sec);
        break;
    }
  }
  if (level == Level::kPanic) std::abort();
}

void Fatal(const char* file, int line, std::string_view message) {
  Write(Level::kFatal, file, line, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void SetSyslogPathForTesting(std::string path) {
  Logger& logger = TheLogger();
  platform::MutexLock lock(&logger.mu);
  logger.syslog_path = std::move(path);
}

}  // namespace platform::log
