// A custom collector on a real server: its query's rows become series, and a
// refresh past its timeout leaves nothing running there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/subprocess.h"

namespace {

using test_support::MariaDbEnvironment;
using test_support::MariaDbServer;
using exporter_test::SeriesValue;

class MariaDbCustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("custom-mariadb-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  // Statements of the test user running on the server whose text holds `text`.
  static int Running(const std::string& text) {
    auto rows = MariaDbEnvironment::server()->QueryAll(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + std::string(MariaDbServer::kUser) +
        "' AND info LIKE '%" + text + "%'");
    return rows.ok() && !rows->empty() ? std::stoi((*rows)[0][0]) : -1;
  }
  std::string dir_;
};

TEST_F(MariaDbCustomTest, AFileOfTheGenericFormatReadsRealTables) {
  MariaDbServer& server = *MariaDbEnvironment::server();
  ASSERT_TRUE(server.Exec("CREATE TABLE tarnix_test.queues (queue VARCHAR(20), depth INT, rd INT, wr INT, "
                          "at BIGINT)").ok());
  ASSERT_TRUE(server.Exec("INSERT INTO tarnix_test.queues VALUES ('a', 3, 10, 20, 1700000000), "
                          "('b', NULL, 1, 2, 1700000001), ('c', 0, 5, 6, 1700000002)").ok());
  // No roles: this server has none to read, and the collector runs anyway.
  Write("app.collector.yml", R"(# Queues of the test application.
collector_name: app
metrics:
  - metric_name: app_queue_depth
    type: gauge
    help: 'Rows waiting per queue.'
    key_labels: [queue]
    static_labels: {env: test}
    values: [depth]
    timestamp_value: at
    query_ref: queues
  - metric_name: app_queue_io_total
    type: counter
    help: 'Reads and writes per queue.'
    key_labels: [queue]
    value_label: direction
    values: [rd, wr]
    no_prepared_statement: true
    query_ref: queues
  - metric_name: app_queue_info
    type: untyped
    help: 'One per queue.'
    key_labels: [queue]
    static_value: 1
    query: SELECT queue FROM tarnix_test.queues;
queries:
  - query_name: queues
    no_prepared_statement: true
    query: |
      -- every queue, oldest first
      SELECT queue, depth, rd, wr, at FROM tarnix_test.queues ORDER BY queue;
)");
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir_ + "/*.collector.yml"},
                             {{"DATA_SOURCE_NAME", server.UserDsn()}}))
      << exporter.Stderr();
  harness::HttpResponse r = harness::HttpGet(exporter.port(), "/metrics?collect[]=custom.app");
  EXPECT_EQ(exporter_test::LinesWithPrefix(r.body, "app_queue_depth{"),
            (std::vector<std::string>{"app_queue_depth{env=\"test\",queue=\"a\"} 3 1700000000000",
                                      "app_queue_depth{env=\"test\",queue=\"c\"} 0 1700000002000"}))
      << r.body;
  EXPECT_EQ(SeriesValue(r.body, "app_queue_io_total{direction=\"wr\",queue=\"b\"}"), 2.0);
  EXPECT_EQ(SeriesValue(r.body, "app_queue_info{queue=\"c\"}"), 1.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_custom_rows_skipped_total{collector=\"collect.custom.app\"}"), 1.0)
      << "the NULL depth";
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success{collector=\"collect.custom.app\"}"), 1.0);
  ASSERT_TRUE(server.Exec("DROP TABLE tarnix_test.queues").ok());
}

TEST_F(MariaDbCustomTest, ACachedCollectorIsServedThroughARestartOfTheServer) {
  MariaDbServer& server = *MariaDbEnvironment::server();
  Write("one.collector.yml", R"(collector_name: one
min_interval: 1s
metrics:
  - {metric_name: app_one, type: gauge, help: h, values: [v], query: SELECT 1 AS v}
)");
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir_ + "/*.collector.yml", "--collect.max-age=custom.one=1h"},
                             {{"DATA_SOURCE_NAME", server.UserDsn()}}))
      << exporter.Stderr();
  constexpr char kSuccess[] = "tarnix_exporter_collector_success{collector=\"collect.custom.one\"}";
  auto scrape = [&] { return harness::HttpGet(exporter.port(), "/metrics?collect[]=custom.one").body; };
  ASSERT_EQ(SeriesValue(scrape(), "app_one"), 1.0);

  // Scrapes run all through the restart; every one serves the series. The
  // restart runs on this thread: the server is a child of the thread that
  // started it and dies with it.
  std::atomic<bool> restarted{false};
  int scrapes = 0, down = 0, without_series = 0, down_but_successful = 0;
  std::thread scraping([&] {
    while (!restarted && scrapes < 1000) {
      const std::string body = scrape();
      ++scrapes;
      without_series += SeriesValue(body, "app_one") != 1.0;
      if (SeriesValue(body, "tarnix_up") == 0.0) {
        ++down;
        down_but_successful += SeriesValue(body, kSuccess) != 0.0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(server.Restart().ok()) << server.ErrorLogTail();
  restarted = true;
  scraping.join();
  EXPECT_GT(down, 0) << "no scrape saw the server down in " << scrapes;
  EXPECT_EQ(without_series, 0) << "of " << scrapes;
  EXPECT_EQ(down_but_successful, 0);
  std::string after = scrape();
  for (int i = 0; i < 100 && SeriesValue(after, kSuccess) != 1.0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = scrape();
  }
  EXPECT_EQ(SeriesValue(after, kSuccess), 1.0) << after;
  EXPECT_EQ(SeriesValue(after, "tarnix_up"), 1.0);
}

TEST_F(MariaDbCustomTest, ARefreshPastItsTimeoutIsKilledOnTheServer) {
  MariaDbServer& server = *MariaDbEnvironment::server();
  Write("slow.collector.yml", R"(collector_name: slow
min_interval: 1h
metrics:
  - metric_name: slow_sleep
    type: gauge
    help: 'Sleeps.'
    values: [s]
    query: SELECT SLEEP(30) AS s
)");
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir_ + "/*.collector.yml", "--collect.refresh-timeout=2s"},
                             {{"DATA_SOURCE_NAME", server.UserDsn()}}))
      << exporter.Stderr();
  harness::HttpResponse r = harness::HttpGet(exporter.port(), "/metrics?collect[]=custom.slow",
                                             {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success{collector=\"collect.custom.slow\"}"), 0.0) << r.body;
  EXPECT_EQ(Running("SLEEP(30)"), 1) << "the refresh goes on past the scrape";

  int running = 1;
  for (int i = 0; i < 100 && running != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = Running("SLEEP(30)");
  }
  EXPECT_EQ(running, 0);
  int connections = -1;
  for (int i = 0; i < 100 && connections != 0; ++i) {
    auto counted = server.CountConnections(MariaDbServer::kUser);
    connections = counted.ok() ? *counted : -1;
    if (connections != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(exporter.WaitForOutput("--collect.refresh-timeout=2s", std::chrono::seconds(2))) << exporter.Stderr();
}

// Every way to write through a collector's query that the server offers
// beside plain statements: refused when the file is read, or failing on the
// server inside the query's read-only transaction. Nothing changes.
TEST_F(MariaDbCustomTest, WritesThroughAQueryAreRefusedOrFailOnTheServer) {
  MariaDbServer& server = *MariaDbEnvironment::server();
  ASSERT_TRUE(server.Exec("CREATE SEQUENCE tarnix_test.seq").ok());
  ASSERT_TRUE(server.Exec("CREATE TABLE tarnix_test.written (n INT) ENGINE=InnoDB").ok());
  ASSERT_TRUE(server.Exec("CREATE FUNCTION tarnix_test.writes() RETURNS INT MODIFIES SQL DATA "
                          "BEGIN INSERT INTO tarnix_test.written VALUES (1); RETURN 1; END")
                  .ok());
  ASSERT_TRUE(server.Exec("CREATE FUNCTION tarnix_test.moves() RETURNS INT RETURN NEXTVAL(tarnix_test.seq)").ok());
  const struct {
    const char* query;
    const char* refusal;  // at load; "" when it runs and must fail on the server
  } cases[] = {
      {"SELECT NEXTVAL(tarnix_test.seq) AS v", "holds NEXTVAL"},
      {"SELECT NEXT VALUE FOR tarnix_test.seq AS v", "holds NEXT VALUE FOR"},
      {"SELECT SETVAL(tarnix_test.seq, 5000) AS v", "holds SETVAL"},
      {"SELECT GET_LOCK('tarnix_test_lock', 0) AS v", "holds GET_LOCK"},
      {"SELECT `get_lock`('tarnix_test_lock', 0) AS v", "calls GET_LOCK"},
      {"SELECT tarnix_test.writes() AS v", ""},
      {"SELECT tarnix_test.moves() AS v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Write("w.collector.yml", std::string("collector_name: w\nroles: [ma, ca, leaf]\nmetrics:\n"
                                         "  - {metric_name: w_v, type: gauge, help: h, values: [v], query: \"") +
                                 c.query + "\"}\n");
    harness::ExporterProcess exporter;
    const std::vector<std::string> args = {"--collect.custom.files=" + dir_ + "/*.collector.yml"};
    const std::map<std::string, std::string> env = {{"DATA_SOURCE_NAME", server.UserDsn()}};
    if (*c.refusal != '\0') {
      EXPECT_EQ(exporter.Run(args, env), 1);
      EXPECT_NE(exporter.Stderr().find(c.refusal), std::string::npos) << exporter.Stderr();
      continue;
    }
    ASSERT_TRUE(exporter.Start(args, env)) << exporter.Stderr();
    harness::HttpResponse r = harness::HttpGet(exporter.port(), "/metrics?collect[]=custom.w");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success{collector=\"collect.custom.w\"}"), 0.0) << r.body;
    EXPECT_FALSE(SeriesValue(r.body, "w_v").has_value());
    EXPECT_NE(exporter.Stderr().find("READ ONLY transaction"), std::string::npos) << exporter.Stderr();
  }
  auto seq = server.QueryAll("SELECT next_not_cached_value FROM tarnix_test.seq");
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ((*seq)[0][0], "1") << "the sequence has not moved";
  auto rows = server.QueryAll("SELECT COUNT(*) FROM tarnix_test.written");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0][0], "0");
  auto lock = server.QueryAll("SELECT IS_FREE_LOCK('tarnix_test_lock')");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ((*lock)[0][0], "1");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment(false));
  return RUN_ALL_TESTS();
}
