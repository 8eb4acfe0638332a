// A real Prometheus scraping every 2 s, for 2 minutes, an exporter whose
// tables scraper takes 5 s on the node and runs at most every 30 s: every
// scrape succeeds and carries the table series, and the node sees a handful of
// tables statements instead of one per scrape.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "simnode/simnode.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"

namespace {

constexpr char kUser[] = "exporter";
constexpr char kPassword[] = "pw";

simnode::Response Text(std::vector<std::string> columns, std::vector<simnode::Row> rows) {
  return exporter_test::TextResult(std::move(columns), std::move(rows));
}

std::string Query(int port, const std::string& expr) { return harness::PrometheusQueryValue(port, expr); }

TEST(CachePrometheusTest, ASlowTablesScraperOnItsOwnIntervalNeverCostsAScrape) {
  simnode::Scenario s(kUser, kPassword);
  s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
             Text({"IFNULL(@@master_aggregator, '')", "@@port"}, {{"self", "3306"}}));
  s.AddExact("show cluster id", Text({"Cluster Id"}, {{"42"}}));
  simnode::Response tables =
      Text({"TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "VERSION", "ROW_FORMAT", "TABLE_ROWS",
            "DATA_LENGTH", "INDEX_LENGTH", "DATA_FREE", "CREATE_OPTIONS"},
           {{"app", "t0", "BASE TABLE", "InnoDB", "10", "Dynamic", "5", "100", "200", "0", ""}});
  tables.delay_ms = 5000;
  ASSERT_TRUE(s.AddPattern("(?is)SELECT TABLE_SCHEMA, TABLE_NAME.*", tables).ok());
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());

  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.min-interval=info_schema.tables=30s",
                              "--collect.info_schema.tables.databases=app"},
                             {{"DATA_SOURCE_NAME", std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" +
                                                       std::to_string(node.port()) + ")/information_schema"}}))
      << exporter.Stderr();
  // The first refresh, before Prometheus comes: a scrape without a deadline
  // waits for it.
  ASSERT_NE(harness::HttpGet(exporter.port(), "/metrics?collect[]=info_schema.tables").body.find("tarnix_info_schema_table_rows"),
            std::string::npos);

  test_support::ScopedTempDir dir("tarnix-cache-e2e-");
  ASSERT_TRUE(dir.error().ok()) << dir.error().message();
  std::ofstream(dir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
      << "scrape_configs:\n  - job_name: tarnix\n    params:\n      'collect[]': ['info_schema.tables']\n"
      << "    static_configs:\n      - targets: ['127.0.0.1:" << exporter.port() << "']\n";
  const int prom_port = harness::FreePort();
  test_support::ScopedProcess prometheus(
      {"prometheus", "--config.file=" + dir.path() + "/prometheus.yml", "--storage.tsdb.path=" + dir.path() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir.path() + "/prometheus.log");
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();
  std::string up;
  for (int i = 0; i < 60 && up != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    up = Query(prom_port, "up");
  }
  ASSERT_EQ(up, "1");
  std::this_thread::sleep_for(std::chrono::seconds(121));

  const std::string scrapes = Query(prom_port, "count_over_time(up[2m])");
  const std::string failed = Query(prom_port, "count_over_time((up == 0)[2m:2s])");
  const std::string with_tables = Query(prom_port, "count_over_time(tarnix_info_schema_table_rows{table=\"t0\"}[2m])");
  const std::string slowest = Query(prom_port, "max_over_time(scrape_duration_seconds[2m])");
  const std::string oldest = Query(prom_port, "max_over_time(tarnix_exporter_collector_age_seconds[2m])");
  int statements = 0;
  for (const auto& st : node.Statements()) statements += st.text.rfind("SELECT TABLE_SCHEMA", 0) == 0;
  std::cout << "scrapes in 2m: " << scrapes << ", with the table series: " << with_tables
            << ", slowest scrape: " << slowest << " s, oldest result served: " << oldest
            << " s, tables statements on the node: " << statements << "\n";

  ASSERT_FALSE(scrapes.empty());
  EXPECT_GE(std::stoi(scrapes), 55);
  EXPECT_EQ(Query(prom_port, "min_over_time(up[2m])"), "1");
  EXPECT_TRUE(failed.empty()) << "no scrape with up == 0";
  EXPECT_EQ(with_tables, scrapes);
  EXPECT_LE(statements, 5);
  EXPECT_LT(std::stod(slowest), 2.0);
}

}  // namespace
