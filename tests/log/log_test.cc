#include "platform/log/log.h"
#include "platform/log/fields.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace platform::log {
namespace {

// Runs `fn` with file descriptor `fd` pointed at a temporary file and returns
// what was written to it.
std::string CaptureFd(int fd, const std::function<void()>& fn) {
  char path[] = "/tmp/log_test_XXXXXX";
  int tmp = ::mkstemp(path);
  EXPECT_GE(tmp, 0);
  ::unlink(path);
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  char buf[4096];
  ::lseek(tmp, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(tmp, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Configure("info", "logger:stderr").ok()); }
  void TearDown() override { ASSERT_TRUE(Configure("info", "logger:stderr").ok()); }
};

TEST(LogLevel, ParsesCaseInsensitively) {
  const std::pair<const char*, Level> cases[] = {
      {"trace", Level::kTrace}, {"DEBUG", Level::kDebug}, {"Info", Level::kInfo},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"error", Level::kError},
      {"fatal", Level::kFatal}, {"Panic", Level::kPanic},
  };
  for (const auto& [text, level] : cases) {
    auto r = ParseLevel(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, level) << text;
    EXPECT_TRUE(ValidateLevel(text).ok());
  }
  for (const char* bad : {"verbose", "", "inf", "info "}) {
    EXPECT_EQ(ValidateLevel(bad).message(), std::string("unknown log level ") + Quote(bad)) << bad;
  }
}

TEST(LogFormat, Validation) {
  for (const char* good :
       {"logger:stderr", "logger:stdout", "logger:stdout?json=true", "logger:stderr?json=false",
        "LOGGER:stderr", "logger:syslog?appname=bob&local=7", "logger:syslog?local=0&appname=a%20b&json=true",
        "logfmt", "json"}) {
    EXPECT_TRUE(ValidateFormat(good).ok()) << good << ": " << ValidateFormat(good).message();
  }
  const std::pair<const char*, const char*> bad[] = {
      {"stderr", "invalid scheme "},
      {"", "invalid scheme "},
      {"file:stderr", "invalid scheme file"},
      // The toolkit's words are taken as written, as the toolkit does.
      {"JSON", "invalid scheme "},
      {"logfmt:stderr", "invalid scheme logfmt"},
      {"logger:stdxx", "unsupported logger \"stdxx\""},
      {"logger:", "unsupported logger \"\""},
      {"logger://stderr", "unsupported logger \"\""},
      {"logger:a\"b\n", "unsupported logger \"a\\\"b\\n\""},
      {"logger:syslog", "missing appname parameter"},
      {"logger:syslog?appname=&local=1", "missing appname parameter"},
      {"logger:syslog?appname=bob", "missing local parameter"},
      {"logger:syslog?appname=bob&local=8", "invalid local(8) for syslog"},
      {"logger:syslog?appname=bob&local=-1", "invalid local(-1) for syslog"},
      {"logger:syslog?appname=bob&local=x", "invalid local(x) for syslog"},
      {"logger:syslog?appname=bob&local=%37%37", "invalid local(77) for syslog"},
      {"logger:eventlog", "system does not support eventlog"},
      {"logger:eventlog?name=x&debugAsInfo=true", "system does not support eventlog"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(ValidateFormat(text).message(), message) << text;
  }
}

TEST(LogHelpers, QuoteAndList) {
  const std::pair<std::string, std::string> quotes[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\x01\x7f", "\"\\n\\t\\r\\a\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& [in, out] : quotes) EXPECT_EQ(Quote(in), out) << in;
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"--a", "b c"}), "[--a b c]");
}

TEST_F(LogTest, PlainLineCarriesTimeLevelSourceAndMessage) {
  int line = 0;
  std::string out = CaptureFd(STDERR_FILENO, [&] {
    line = __LINE__ + 1;
    LOG_INFO("Listening on :9104");
    LOG_WARN("bare");
    LOG_ERROR("quote \" and\nnewline");
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  std::regex first("time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z level=info source=log_test\\.cc:" +
                   std::to_string(line) + " msg=\"Listening on :9104\"");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_NE(lines[1].find(" level=warn source=log_test.cc:" + std::to_string(line + 1) + " msg=bare"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" level=error "), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"quote \\\" and\\nnewline\""), std::string::npos) << lines[2];
}

TEST_F(LogTest, LevelFiltersAndSkipsBuildingMessages) {
  int built = 0;
  auto message = [&](const char* text) {
    ++built;
    return std::string(text);
  };
  ASSERT_TRUE(Configure("WARNING", "logger:stderr").ok());
  std::string out = CaptureFd(STDERR_FILENO, [&] {
    LOG_DEBUG(message("debug"));
    LOG_INFO(message("info"));
    LOG_WARN(message("warn"));
    LOG_ERROR(message("error"));
  });
  EXPECT_EQ(built, 2);
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("msg=warn"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=error"), std::string::npos);

  ASSERT_TRUE(Configure("trace", "logger:stderr").ok());
  EXPECT_TRUE(Enabled(Level::kTrace));
  ASSERT_TRUE(Configure("panic", "logger:stderr").ok());
  EXPECT_FALSE(Enabled(Level::kFatal));
}

TEST_F(LogTest, FailedConfigureChangesNothing) {
  ASSERT_FALSE(Configure("debug", "logger:nowhere").ok());
  ASSERT_FALSE(Configure("loud", "logger:stdout").ok());
  EXPECT_FALSE(Enabled(Level::kDebug));
  std::string out = CaptureFd(STDOUT_FILENO, [] { LOG_INFO("still on stderr"); });
  EXPECT_EQ(out, "");
}

TEST_F(LogTest, JsonOnStdoutIsOneObjectPerLine) {
  ASSERT_TRUE(Configure("debug", "logger:stdout?json=true").ok());
  int line = 0;
  const std::string tricky = "a \"b\" \\ c\nd\te\x01 \xc3\xa9 \xff";
  std::string err;
  std::string out = CaptureFd(STDOUT_FILENO, [&] {
    err = CaptureFd(STDERR_FILENO, [&] {
      line = __LINE__ + 1;
      LOG_DEBUG(tricky);
      LOG_INFO("second");
    });
  });
  EXPECT_EQ(err, "");
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  auto obj = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj["level"], "debug");
  EXPECT_EQ(obj["msg"], "a \"b\" \\ c\nd\te\x01 \xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(obj["source"], "log_test.cc:" + std::to_string(line));
  EXPECT_TRUE(std::regex_match(obj["time"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  EXPECT_EQ(lines[0].rfind("{\"level\":\"debug\",\"msg\":", 0), 0u) << lines[0];
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "second");
}

TEST_F(LogTest, ScopedFieldsFollowTheMessageInBothFormats) {
  std::string out = CaptureFd(STDERR_FILENO, [&] {
    ScopedFields probe(Fields{{"target", "127.0.0.1:3306"}});
    {
      ScopedFields module(Fields{{"auth_module", "client.leaves \"x\""}});
      LOG_ERROR("Error pinging tarnix");
      // A thread started for the request takes them along.
      std::thread([fields = CurrentFields()] {
        ScopedFields scope(fields);
        LOG_WARN("from a scraper");
      }).join();
    }
    LOG_INFO("outer only");
  });
  LOG_INFO("none");
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_NE(lines[0].find("msg=\"Error pinging tarnix\" target=127.0.0.1:3306 auth_module=\"client.leaves \\\"x\\\"\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("msg=\"from a scraper\" target=127.0.0.1:3306 auth_module="), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("auth_module"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("target=127.0.0.1:3306"), std::string::npos) << lines[2];

  ASSERT_TRUE(Configure("info", "logger:stdout?json=true").ok());
  out = CaptureFd(STDOUT_FILENO, [&] {
    ScopedFields probe(Fields{{"target", "127.0.0.1:3306"}, {"auth_module", "client"}});
    LOG_ERROR("json");
  });
  lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  auto obj = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(obj["target"], "127.0.0.1:3306");
  EXPECT_EQ(obj["auth_module"], "client");
  EXPECT_EQ(lines[0].rfind("{\"auth_module\":\"client\",\"level\":\"error\"", 0), 0u) << lines[0];
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 200;
  std::string out = CaptureFd(STDERR_FILENO, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          LOG_INFO("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  });
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape("time=\\S+ level=info source=log_test\\.cc:\\d+ msg=\"thread \\d line \\d+x{100}\"");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(LogFatal, WritesLineAndExitsOne) {
  EXPECT_EXIT(LOG_FATAL("listener failed"), ::testing::ExitedWithCode(1),
              "level=fatal source=log_test\\.cc:[0-9]+ msg=\"listener failed\"\n$");
  // Still exits when fatal lines are filtered out.
  EXPECT_EXIT(
      {
        (void)Configure("panic", "logger:stderr");
        LOG_FATAL("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// A datagram socket standing in for the system log daemon.
class FakeSyslog {
 public:
  FakeSyslog() {
    dir_ = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "log").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  std::string Receive() {
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<timeout>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_;
};

TEST_F(LogTest, SyslogTargetUsesFacilityAndSeverity) {
  FakeSyslog daemon;
  SetSyslogPathForTesting(daemon.path());
  ASSERT_TRUE(Configure("trace", "logger:syslog?appname=bob&local=7").ok());
  LOG_TRACE("t");
  LOG_DEBUG("d");
  LOG_INFO("i");
  LOG_WARN("w");
  LOG_ERROR("e");
  // local7 is facility 23: priority = 23 * 8 + severity.
  const std::pair<int, std::string> expected[] = {
      {189, "trace"}, {191, "debug"}, {190, "info"}, {188, "warn"}, {187, "error"}};
  const std::string tag = " bob[" + std::to_string(::getpid()) + "]: ";
  for (const auto& [priority, level] : expected) {
    std::string packet = daemon.Receive();
    std::string priority_field = "<";
    priority_field += std::to_string(priority) + ">";
    EXPECT_EQ(packet.rfind(priority_field, 0), 0u) << packet;
    size_t at = packet.find(tag);
    ASSERT_NE(at, std::string::npos) << packet;
    EXPECT_EQ(packet.substr(at + tag.size(), 5), "time=") << packet;
    EXPECT_NE(packet.find("level=" + level + " "), std::string::npos) << packet;
    EXPECT_NE(packet.back(), '\n');
  }

  ASSERT_TRUE(Configure("info", "logger:syslog?appname=app&local=0&json=true").ok());
  LOG_ERROR("in json");
  std::string packet = daemon.Receive();
  EXPECT_EQ(packet.rfind("<131>", 0), 0u) << packet;  // local0 (16) * 8 + error (3)
  size_t cee = packet.find("]: @cee:{");
  ASSERT_NE(cee, std::string::npos) << packet;
  EXPECT_EQ(nlohmann::json::parse(packet.substr(cee + 8))["msg"], "in json");
  EXPECT_EXIT(LOG_FATAL("crit"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(daemon.Receive().rfind("<130>", 0), 0u);  // fatal is critical
  SetSyslogPathForTesting("/dev/log");
}

TEST_F(LogTest, SyslogWithoutDaemonLosesLinesQuietly) {
  SetSyslogPathForTesting("/nonexistent/log");
  ASSERT_TRUE(Configure("info", "logger:syslog?appname=bob&local=1").ok());
  std::string err = CaptureFd(STDERR_FILENO, [] { LOG_ERROR("nobody listens"); });
  EXPECT_EQ(err, "");
  SetSyslogPathForTesting("/dev/log");
}

}  // namespace
}  // namespace platform::log
