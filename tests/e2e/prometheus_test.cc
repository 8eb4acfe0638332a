// A real Prometheus server scrapes the exporter, in the text format and, with
// its native-histograms feature, in the protobuf format; promtool lints the
// text of a full master-aggregator answer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "simnode/simnode.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"

namespace {

// Checks the exporter's output with the tools that consume it. Both tests serve the same master
// scenario from a simulated node and start the exporter as a process with the node's address in
// its environment. One then lets Prometheus scrape it and polls Prometheus for the outcome; the
// other saves a single answer and pipes it through promtool. The node has to run before the
// exporter, and the exporter before the Prometheus configuration is written, because each step
// uses the previous port. A scenario that fails to load is recorded as a failure and replaced by
// an empty one.
simnode::Scenario MasterScenario() {
  auto scenario = simnode::Scenario::LoadFile(std::string(TARNIX_SCENARIO_DIR) + "/master.json");
  EXPECT_TRUE(scenario.ok()) << scenario.error().message();
  return scenario.ok() ? *scenario : simnode::Scenario();
}

// Takes the credentials from the scenario, so the login matches what the node expects whatever the
// file names.
std::string DsnFor(const simnode::Scenario& s, int port) {
  return s.user() + ":" + s.password() + "@tcp(127.0.0.1:" + std::to_string(port) +
         ")/information_schema";
}

// The parameter is true for the protobuf run and false for the text run.
class PrometheusTest : public ::testing::TestWithParam<bool> {};

TEST_P(PrometheusTest, ScrapesTheExporter) {
  const bool protobuf = GetParam();
  simnode::Scenario scenario = MasterScenario();
  // The scenario is not moved in, because DsnFor still reads its user and password below.
  simnode::Server node(scenario);
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, {{"DATA_SOURCE_NAME", DsnFor(scenario, node.port())}}))
      << exporter.Stderr();

  test_support::ScopedTempDir dir("tarnix-e2e-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
  const std::string config = dir.path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        << "scrape_configs:\n  - job_name: tarnix\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << exporter.port() << "']\n";
  const int prom_port = harness::FreePort();
  std::vector<std::string> argv = {"prometheus",
                                   "--config.file=" + config,
                                   "--storage.tsdb.path=" + dir.path() + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)};
  // With this feature on, Prometheus asks for protobuf when it scrapes. The exporter is started
  // the same way in both runs and has to follow the request.
  if (protobuf) argv.push_back("--enable-feature=native-histograms");
  test_support::ScopedProcess prometheus(argv, dir.path() + "/prometheus.log");
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();

  std::string up, tarnix_up;
  // Up to 120 * 0.5 = 60 s, ending early once both are "1". The first value is Prometheus's own
  // verdict on the scrape and the second is a series from the exporter, so a scrape can succeed
  // while the second is still not 1.
  for (int i = 0; i < 120 && (up != "1" || tarnix_up != "1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    up = harness::PrometheusValue(prom_port, "up");
    tarnix_up = harness::PrometheusValue(prom_port, "tarnix_up");
  }
  // EXPECT rather than ASSERT, so that a failure still reaches the log output below.
  EXPECT_EQ(up, "1");
  EXPECT_EQ(tarnix_up, "1");
  EXPECT_EQ(harness::PrometheusValue(prom_port, "tarnix_exporter_last_scrape_error"), "0");
  if (up != "1") {
    std::ifstream log(dir.path() + "/prometheus.log");
    std::stringstream ss;
    ss << log.rdbuf();
    ADD_FAILURE() << ss.str() << "\n" << exporter.Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Protobuf" : "Text"; });

TEST(PromtoolTest, ParsesTheFullMasterAnswer) {
  simnode::Scenario scenario = MasterScenario();
  simnode::Server node(scenario);
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  // Turns on the one scraper that is off by default; the node's role still decides which scrapers
  // run.
  ASSERT_TRUE(exporter.Start({"--collect.heartbeat"},
                             {{"DATA_SOURCE_NAME", DsnFor(scenario, node.port())}}));
  auto r = harness::HttpGet(exporter.port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  // The newlines on both sides tie the match to a whole line, so a help line or a value such as 10
  // does not count.
  EXPECT_NE(r.body.find("\ntarnix_up 1\n"), std::string::npos);
  EXPECT_NE(r.body.find("\ntarnix_exporter_last_scrape_error 0\n"), std::string::npos)
      << exporter.Stderr();

  test_support::ScopedTempDir dir("tarnix-e2e-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
  const std::string body_path = dir.path() + "/metrics.txt";
  // Binary mode keeps the bytes as served, and the temporary stream is closed before promtool
  // opens the file.
  std::ofstream(body_path, std::ios::binary) << r.body;
  const std::string out_path = dir.path() + "/promtool.out";
  // Lint findings (e.g. counter naming) are reported but are not parse errors.
  const std::string cmd = "promtool check metrics < " + body_path + " > " + out_path + " 2>&1";
  // Returns once promtool has ended, so its output file is complete when it is read. The result is
  // a wait status, which is why WEXITSTATUS unpacks it below.
  const int status = std::system(cmd.c_str());
  std::ifstream out(out_path);
  std::stringstream findings;
  findings << out.rdbuf();
  // The verdict rests on these two messages, not on the exit code: a nonzero code alone just
  // prints the findings.
  EXPECT_EQ(findings.str().find("error while linting"), std::string::npos) << findings.str();
  EXPECT_EQ(findings.str().find("text format parsing error"), std::string::npos) << findings.str();
  if (WEXITSTATUS(status) != 0) {
    std::printf("promtool lint findings:\n%s\n", findings.str().c_str());
  }
}

}  // namespace
