// The real binary's front door against the simulated node: the request cap
// and an orderly shutdown with scrapes in flight, and the web configuration
// file.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simnode/server.h"
#include "tests/harness/harness.h"
#include "tests/support/wait.h"

namespace {

constexpr char kUser[] = "exporter";
constexpr char kPassword[] = "front-door-pw";

// A node whose role statement takes `delay_ms`: each metrics request then
// holds one node connection that long.
simnode::Scenario SlowNode(int delay_ms) {
  simnode::Scenario s(kUser, kPassword);
  auto role = simnode::Response::ResultSet(
      {{"IFNULL(@@master_aggregator, '')", simnode::ColumnType::kVarString}, {"@@port", simnode::ColumnType::kVarString}},
      {{"self", "3306"}});
  role.delay_ms = delay_ms;
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port", role);
  s.AddExact("show cluster id", simnode::Response::ResultSet({{"Cluster Id", simnode::ColumnType::kVarString}}, {{"1"}}));
  return s;
}

std::map<std::string, std::string> Env(const simnode::Server& node) {
  return {{"DATA_SOURCE_NAME", std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" +
                                   std::to_string(node.port()) + ")/information_schema"}};
}

std::vector<std::future<harness::HttpResponse>> Scrapes(int port, int n) {
  std::vector<std::future<harness::HttpResponse>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::async(std::launch::async, [port] { return harness::HttpGet(port, "/metrics?collect[]="); }));
  }
  return out;
}

TEST(FrontDoorTest, OneScrapeOverTheCapIsRefusedAndTheNodeSeesAtMostTheCap) {
  simnode::Server node(SlowNode(1500));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.max-requests=3"}, Env(node))) << exporter.Stderr();

  auto scrapes = Scrapes(exporter.port(), 4);
  EXPECT_EQ(harness::HttpGet(exporter.port(), "/").status, 200);  // the landing page is never refused
  int ok = 0, refused = 0;
  for (auto& f : scrapes) {
    harness::HttpResponse r = f.get();
    if (r.status == 200) ++ok;
    if (r.status == 503) {
      ++refused;
      EXPECT_NE(r.body.find("the cap of 3 requests at once was reached"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 1);
  EXPECT_LE(node.MaxConnectionsOpenAtOnce(), 3);
  harness::HttpResponse after = harness::HttpGet(exporter.port(), "/metrics?collect[]=");
  EXPECT_NE(after.body.find("\ntarnix_exporter_http_requests_rejected_total{class=\"metrics\"} 1\n"),
            std::string::npos)
      << after.body;
}

TEST(FrontDoorTest, SigtermLetsScrapesInFlightFinishAndExitsZero) {
  simnode::Server node(SlowNode(1500));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, Env(node))) << exporter.Stderr();

  auto scrapes = Scrapes(exporter.port(), 10);
  ASSERT_TRUE(node.WaitForConnectionsOpenNow(10, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(exporter.pid(), SIGTERM), 0);
  for (auto& f : scrapes) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(exporter.Wait(std::chrono::seconds(20)), 0) << exporter.Stderr();
  EXPECT_NE(exporter.Stderr().find("Shut down on SIGTERM"), std::string::npos) << exporter.Stderr();
  EXPECT_EQ(exporter.Stderr().find("Sanitizer"), std::string::npos) << exporter.Stderr();
  EXPECT_TRUE(node.WaitForConnectionsOpenNow(0, std::chrono::seconds(5)));
}

TEST(FrontDoorTest, ASecondSignalEndsTheProcessAtOnce) {
  simnode::Server node(SlowNode(10000));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.shutdown-timeout=1m"}, Env(node))) << exporter.Stderr();

  auto scrapes = Scrapes(exporter.port(), 2);
  ASSERT_TRUE(node.WaitForConnectionsOpenNow(2, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(exporter.pid(), SIGTERM), 0);
  // The first signal is taken once the listener is closed.
  ASSERT_TRUE(test_support::WaitUntil([&] { return !exporter.Listening(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(20)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(exporter.pid(), SIGINT), 0);
  EXPECT_EQ(exporter.Wait(std::chrono::seconds(5)), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (auto& f : scrapes) f.get();
}

}  // namespace

// The web configuration file in the binary: a broken one stops the start with
// a message naming the file; users, once configured, guard every path; no
// password reaches the log.
TEST(FrontDoorTest, WebConfigFileGuardsEveryPath) {
  char tmpl[] = "/tmp/tarnix-webcfg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  simnode::Server node(SlowNode(0));
  ASSERT_TRUE(node.Start().ok());

  struct BadCase {
    std::string text;
    std::string want;
  };
  for (const BadCase& c : std::vector<BadCase>{
           {"basic_auth_users:\n  alice: right\n", "basic_auth_users.alice (line 2)"},
           {"tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n", "missing.crt"}}) {
    std::ofstream(dir + "/bad.yml") << c.text;
    harness::ExporterProcess bad;
    EXPECT_EQ(bad.Run({"--web.config.file=" + dir + "/bad.yml"}, Env(node)), 1) << c.text;
    EXPECT_NE(bad.Stderr().find("web config " + dir + "/bad.yml: "), std::string::npos) << bad.Stderr();
    EXPECT_NE(bad.Stderr().find(c.want), std::string::npos) << bad.Stderr();
  }

  // bcrypt of "right" at cost 4.
  std::ofstream(dir + "/web.yml")
      << "basic_auth_users:\n  alice: $2y$04$/WwpLebZDcT8Tp5iQC0vwu/mK2Vzs7J95LJjhpt2/vaLcT2nvcV72\n";
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.config.file=" + dir + "/web.yml", "--log.level=debug"}, Env(node)))
      << exporter.Stderr();
  const std::pair<std::string, std::string> wrong = {"Authorization", "Basic YWxpY2U6d3Jvbmc="};  // alice:wrong
  const std::pair<std::string, std::string> right = {"Authorization", "Basic YWxpY2U6cmlnaHQ="};  // alice:right
  for (const std::string path : {"/", "/metrics", "/roleport", "/nowhere"}) {
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {wrong}}) {
      harness::HttpResponse r = harness::HttpGet(exporter.port(), path, headers);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic") << path;
    }
  }
  EXPECT_EQ(harness::HttpGet(exporter.port(), "/", {right}).status, 200);
  harness::HttpResponse scrape = harness::HttpGet(exporter.port(), "/metrics", {right});
  EXPECT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.body.find("\ntarnix_exporter_build_info{"), std::string::npos) << scrape.body;
  EXPECT_NE(exporter.Stderr().find("basic authentication is on"), std::string::npos) << exporter.Stderr();
  EXPECT_NE(exporter.Stderr().find("alice"), std::string::npos) << exporter.Stderr();
  for (const char* secret : {"wrong", "right", "$2y$04$"}) {
    EXPECT_EQ(exporter.Stderr().find(secret), std::string::npos) << secret << " in\n" << exporter.Stderr();
  }
  exporter.Stop();
  std::filesystem::remove_all(dir);
}
