// A real Prometheus scraping every 5 s, for 3 minutes, an exporter whose custom
// collector takes 7 s on the node and runs at most once a minute, while the
// node is stopped for a minute in the middle: no scrape waits for the slow
// query, and the custom series are in every scrape, outage included.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "simnode/simnode.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"

namespace {

using std::chrono::seconds;

constexpr char kUser[] = "exporter";
constexpr char kPassword[] = "pw";
constexpr char kSuccess[] = "tarnix_exporter_collector_success{collector=\"collect.custom.slow\"}";

simnode::Response Text(std::vector<std::string> columns, std::vector<simnode::Row> rows) {
  return exporter_test::TextResult(std::move(columns), std::move(rows));
}

std::string Query(int port, const std::string& expr) { return harness::PrometheusQueryValue(port, expr); }

TEST(CustomOutagePrometheusTest, TheCustomSeriesAreInEveryScrapeThroughANodeOutage) {
  simnode::Scenario s(kUser, kPassword);
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
             Text({"IFNULL(@@master_aggregator, '')", "@@port"}, {{"self", "3306"}}));
  s.AddExact("show cluster id", Text({"Cluster Id"}, {{"42"}}));
  simnode::Response slow = Text({"v"}, {{"5"}});
  slow.delay_ms = 7000;
  s.AddExact("SELECT v FROM app.slow", slow);
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());

  test_support::ScopedTempDir dir("tarnix-outage-e2e-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
  std::ofstream(dir.path() + "/slow.collector.yml")
      << "collector_name: slow\nmin_interval: 60s\nmetrics:\n"
      << "  - {metric_name: app_slow, type: gauge, help: h, values: [v], query: SELECT v FROM app.slow}\n";
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir.path() + "/*.collector.yml"},
                             {{"DATA_SOURCE_NAME", std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" +
                                                       std::to_string(node.port()) + ")/information_schema"}}))
      << exporter.Stderr();

  std::ofstream(dir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 5s\n  scrape_timeout: 5s\n"
      << "scrape_configs:\n  - job_name: tarnix\n    params:\n      'collect[]': ['custom.slow']\n"
      << "    static_configs:\n      - targets: ['127.0.0.1:" << exporter.port() << "']\n";
  const int prom_port = harness::FreePort();
  test_support::ScopedProcess prometheus(
      {"prometheus", "--config.file=" + dir.path() + "/prometheus.yml", "--storage.tsdb.path=" + dir.path() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir.path() + "/prometheus.log");
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();
  // The first scrape waits for the collector's first result (7 s, cut at
  // its deadline); the series are there from the one after.
  std::string present;
  for (int i = 0; i < 60 && present != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    present = Query(prom_port, "app_slow");
    if (!present.empty()) present = "1";
  }
  ASSERT_EQ(present, "1");
  const auto begin = std::chrono::steady_clock::now();

  std::this_thread::sleep_until(begin + seconds(60));
  node.Stop();
  std::this_thread::sleep_until(begin + seconds(90));
  const std::string up_during = Query(prom_port, "tarnix_up");
  const std::string success_during = Query(prom_port, kSuccess);
  const std::string series_during = Query(prom_port, "app_slow");
  std::this_thread::sleep_until(begin + seconds(120));
  ASSERT_TRUE(node.Restart().ok());
  std::this_thread::sleep_until(begin + seconds(181));

  const std::string scrapes = Query(prom_port, "count_over_time(up[3m])");
  const std::string with_series = Query(prom_port, "count_over_time(app_slow[3m])");
  const std::string slowest = Query(prom_port, "max_over_time(scrape_duration_seconds[3m])");
  const std::string oldest = Query(prom_port, "max_over_time(tarnix_exporter_collector_age_seconds[3m])");
  int statements = 0;
  for (const auto& st : node.Statements()) statements += st.text == "SELECT v FROM app.slow";
  std::cout << "scrapes in 3m: " << scrapes << ", with the custom series: " << with_series
            << ", slowest scrape: " << slowest << " s, oldest result served: " << oldest
            << " s, custom statements on the node: " << statements << "\n";

  EXPECT_EQ(up_during, "0");
  EXPECT_EQ(success_during, "0");
  EXPECT_EQ(series_during, "5");
  ASSERT_FALSE(scrapes.empty());
  EXPECT_GE(std::stoi(scrapes), 34);
  EXPECT_EQ(with_series, scrapes);
  EXPECT_LT(std::stod(slowest), 1.0);
}

}  // namespace
