// Start-up and the command line of the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/http/server.h"
#include "tarnix_exporter/web.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace exporter_test {
namespace {

using harness::ExporterProcess;
using std::chrono::seconds;

const std::map<std::string, std::string> kUnreachableNode = {
    {"DATA_SOURCE_NAME", "exporter:hunter2%pw@tcp(127.0.0.1:1)/information_schema"}};

TEST(CommandLineTest, HelpAndVersionGoToStandardErrorAndExitZero) {
  for (const char* flag : {"--help", "-h"}) {
    ExporterProcess p;
    EXPECT_EQ(p.Run({flag}, {}), 0);
    const std::string usage = p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
    for (const char* expected :
         {"--web.listen-address=\":9104\"", "Address to listen on for web interface and telemetry.",
          "--[no-]collect.heartbeat", "Collect from heartbeat", "--[no-]sample.events",
          "expose MV_EVENTS table", "--collect.info_schema.processlist.min_time",
          "--log.format=\"logger:stderr\"", "\"logfmt\" or \"json\"", "--version"}) {
      EXPECT_NE(usage.find(expected), std::string::npos) << expected << "\n" << usage;
    }
  }
  ExporterProcess p;
  EXPECT_EQ(p.Run({"--version"}, {}), 0);
  EXPECT_EQ(p.Stdout(), "");
  const std::string text = p.Stderr();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Arguments:") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0].rfind("tarnix_exporter, version ", 0), 0u);
  EXPECT_NE(lines[0].find(" (branch: "), std::string::npos);
  EXPECT_EQ(lines[1].rfind("  build user:       ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("  build date:       ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("  cxx version:      ", 0), 0u);
}

// The bound on TLS connections comes from the server's constants; --help
// computes it, and the README must say the same figure.
TEST(CommandLineTest, HelpAndReadmeStateTheTlsConnectionBound) {
  const std::string figure = "at most " +
                             std::to_string(platform::http::ServerOptions{}.head_budget /
                                            platform::http::kTlsConnectionCost) +
                             " TLS connections";
  ExporterProcess p;
  EXPECT_EQ(p.Run({"--help"}, {}), 0);
  std::string usage = p.Stderr();
  // The usage text wraps long help lines.
  for (char& c : usage) c = c == '\n' ? ' ' : c;
  std::string flat;
  for (char c : usage) {
    if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
  }
  EXPECT_NE(flat.find(tarnix::TlsConnectionBound()), std::string::npos) << flat;
  EXPECT_NE(flat.find(figure), std::string::npos) << flat;
  std::ifstream in(std::string(TARNIX_SOURCE_DIR) + "/README.md");
  std::string readme(std::istreambuf_iterator<char>(in), {});
  for (char& c : readme) c = c == '\n' ? ' ' : c;
  EXPECT_NE(readme.find(figure + " (64 MiB / 96 KiB)"), std::string::npos);
}

TEST(CommandLineTest, ErrorsNameTheProblemAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--collect.heartbeat=true"}, "unexpected true"},
      {{"--no-such-flag"}, "unknown long flag '--no-such-flag'"},
      {{"--collect.info_schema.processlist.min_time=abc"}, "not an integer"},
      {{"extra"}, "unexpected argument extra"},
      {{"--web.listen-address"}, "expected argument for flag '--web.listen-address'"},
      {{"--log.level=verbose"}, "unknown log level \"verbose\""},
      {{"--log.format=logger:syslog?local=7"}, "missing appname parameter"},
      {{"--log.format=logger:syslog?appname=x"}, "missing local parameter"},
      {{"--log.format=logger:syslog?appname=x&local=9"}, "invalid local(9) for syslog"},
      {{"--log.format=file:stderr"}, "invalid scheme file"},
      {{"--log.format=logger:stdrr"}, "unsupported logger \"stdrr\""},
      {{"--log.format=logger:eventlog"}, "system does not support eventlog"},
  };
  for (const auto& c : cases) {
    ExporterProcess p;
    EXPECT_EQ(p.Run(c.args, kUnreachableNode), 1) << c.args[0];
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("tarnix_exporter: error: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message + ", try --help\n"), std::string::npos) << err;
    // Only the arguments were logged before the command line was understood.
    EXPECT_NE(err.find("msg=\"Arguments: ["), std::string::npos) << err;
    EXPECT_EQ(err.find("Starting tarnix_exporter"), std::string::npos) << err;
  }
}

TEST(CommandLineTest, StartupReportListsScrapersAndSamplersWithoutThePassword) {
  ExporterProcess p;
  ASSERT_TRUE(p.Start({"--no-collect.events"}, kUnreachableNode)) << p.Stderr();
  ASSERT_TRUE(p.WaitForOutput("Listening on 127.0.0.1:", seconds(10)));
  harness::HttpGet(p.port(), "/metrics");  // failures of an unreachable node are logged too
  ASSERT_TRUE(p.WaitForOutput("Error pinging tarnix:", seconds(10)));
  const std::string log = p.Stderr();
  EXPECT_NE(log.find("DSN: exporter@tcp(127.0.0.1:1)/information_schema\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting tarnix_exporter (version="), std::string::npos);
  EXPECT_NE(log.find("Build context (cxx="), std::string::npos);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  };
  // Eleven scrapers, heartbeat off by default and events turned off here;
  // the events sampler has a flag of its own and stays on.
  EXPECT_EQ(count("msg=\" --collect."), 9u);
  EXPECT_EQ(count("msg=\" --collect.events\""), 0u);
  EXPECT_EQ(count("msg=\" --collect.heartbeat\""), 0u);
  EXPECT_EQ(count("msg=\" --sample."), 4u);
  EXPECT_EQ(count("msg=\" --sample.events\""), 1u);
}

TEST(CommandLineTest, ErrorLevelStillShowsTheArguments) {
  ExporterProcess p;
  ASSERT_TRUE(p.Start({"--log.level=ERROR"}, kUnreachableNode));
  harness::HttpGet(p.port(), "/metrics");
  ASSERT_TRUE(p.WaitForOutput("Error pinging tarnix:", seconds(10)));
  const std::string log = p.Stderr();
  EXPECT_NE(log.find("Arguments: [--log.level=ERROR"), std::string::npos);
  EXPECT_EQ(log.find("Listening on"), std::string::npos);
  // The one info line is the one written before parsing.
  const size_t first_info = log.find("level=info");
  ASSERT_NE(first_info, std::string::npos);
  EXPECT_EQ(log.find("level=info", first_info + 1), std::string::npos) << log;
}

TEST(CommandLineTest, JsonLinesOnStandardOutput) {
  ExporterProcess p;
  ASSERT_TRUE(p.Start({"--log.format=logger:stdout?json=true", "--log.level=debug"}, kUnreachableNode));
  harness::HttpGet(p.port(), "/metrics?collect[]=a&collect[]=b");
  ASSERT_TRUE(p.WaitForOutput("Error pinging tarnix:", seconds(10), /*stdout=*/true));
  std::istringstream out(p.Stdout());
  std::vector<std::string> messages;
  for (std::string line; std::getline(out, line);) {
    auto j = nlohmann::json::parse(line);  // every line is one object
    ASSERT_TRUE(j.is_object());
    ASSERT_TRUE(j.contains("level") && j.contains("time") && j.contains("source"));
    messages.push_back(j["msg"].get<std::string>());
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "collect query: [a b]"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "DSN: exporter@tcp(127.0.0.1:1)/information_schema"),
            messages.end());
  // The arguments were written before the format was known, as plain text on stderr.
  EXPECT_NE(p.Stderr().find("Arguments: ["), std::string::npos);
}

// The words other Prometheus exporters take: both write to standard error.
TEST(CommandLineTest, ToolkitLogFormatsOnStandardError) {
  for (const char* word : {"json", "logfmt"}) {
    SCOPED_TRACE(word);
    ExporterProcess p;
    ASSERT_TRUE(p.Start({std::string("--log.format=") + word}, kUnreachableNode)) << p.Stderr();
    harness::HttpGet(p.port(), "/metrics");
    ASSERT_TRUE(p.WaitForOutput("Error pinging tarnix:", seconds(10)));
    EXPECT_EQ(p.Stdout(), "");
    std::istringstream err(p.Stderr());
    int lines = 0;
    for (std::string line; std::getline(err, line);) {
      if (line.find("Arguments: [") != std::string::npos) continue;  // written before the flags were read
      ++lines;
      if (std::string(word) == "json") {
        const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_TRUE(j.contains("level") && j.contains("msg") && j.contains("time")) << line;
      } else {
        EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
        EXPECT_NE(line.find(" level="), std::string::npos) << line;
        EXPECT_NE(line.find(" msg="), std::string::npos) << line;
      }
    }
    EXPECT_GT(lines, 3) << p.Stderr();
  }
}

TEST(CommandLineTest, StartupFailuresExitOne) {
  {  // Option file used when DATA_SOURCE_NAME is empty.
    ExporterProcess p;
    EXPECT_EQ(p.Run({"--config.my-cnf=/nonexistent/my.cnf"}, {{"DATA_SOURCE_NAME", ""}}), 1);
    EXPECT_NE(p.Stderr().find("failed reading ini file: open /nonexistent/my.cnf: no such file or directory"),
              std::string::npos)
        << p.Stderr();
  }
  {  // Two paths that are equal.
    ExporterProcess p;
    std::vector<std::string> args = {"--web.samples-path=/roleport"};
    EXPECT_EQ(p.Run(args, kUnreachableNode), 1);
    EXPECT_NE(p.Stderr().find("/roleport"), std::string::npos);
  }
  {  // An empty path.
    ExporterProcess p;
    EXPECT_EQ(p.Run({"--web.hosts-path="}, kUnreachableNode), 1);
  }
  {  // The listener cannot bind.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ExporterProcess p;
    EXPECT_EQ(p.Run({"--web.listen-address=" + taken}, kUnreachableNode), 1);
    EXPECT_NE(p.Stderr().find("address already in use"), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("level=fatal"), std::string::npos);
    EXPECT_EQ(p.Stderr().find("Listening on"), std::string::npos) << p.Stderr();
    ::close(fd);
  }
}

TEST(CommandLineTest, ListensOnEveryAddressGivenAndOnSocketsSystemdPasses) {
  const int first = harness::FreePort(), second = harness::FreePort();
  {
    ExporterProcess p;
    ASSERT_TRUE(p.Start({"--web.listen-address=127.0.0.1:" + std::to_string(first),
                         "--web.listen-address=127.0.0.1:" + std::to_string(second)},
                        kUnreachableNode))
        << p.Stderr();
    for (int port : {first, second}) EXPECT_EQ(harness::HttpGet(port, "/").status, 200) << port;
  }
  // Socket activation as systemd does it, with its own test tool: the socket
  // is made first, the exporter started on the first connection.
  auto dir = test_support::MakeTempDir("socket-activation-");
  ASSERT_TRUE(dir.ok());
  auto pid = test_support::StartProcess(
      {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(first), "-E",
       "DATA_SOURCE_NAME=" + kUnreachableNode.at("DATA_SOURCE_NAME"), harness::ExporterBinary(),
       "--web.systemd-socket"},
      *dir + "/activation.log");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  harness::HttpResponse r;
  test_support::WaitUntil(
      [&] {
        r = harness::HttpRequest(first, "GET", "/", {}, std::chrono::seconds(5));
        return r.status != 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  EXPECT_EQ(r.status, 200) << r.error << test_support::FileTail(*dir + "/activation.log", 4000);
  test_support::StopProcess(*pid, std::chrono::seconds(5));
  EXPECT_NE(test_support::FileTail(*dir + "/activation.log", 20000).find("Listening on the socket systemd passed"),
            std::string::npos);
  test_support::RemoveTree(*dir);

  ExporterProcess without;
  EXPECT_EQ(without.Run({"--web.systemd-socket"}, kUnreachableNode), 1);
  EXPECT_NE(without.Stderr().find("systemd passed no socket"), std::string::npos) << without.Stderr();
}

TEST(CommandLineTest, LandingPageAnswersEveryOtherPath) {
  ExporterProcess p;
  ASSERT_TRUE(p.Start({"--web.telemetry-path=/m"}, kUnreachableNode));
  for (const char* path : {"/", "/favicon.ico", "/metrics", "/m/"}) {
    auto r = harness::HttpRequest(p.port(), "POST", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<p><a href='/m'>Metrics</a>: "), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace exporter_test
