// Scrapers on their own interval, served from the cache, as an operator runs
// them: the real binary against simulated nodes that count statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace exporter_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kTablePattern[] = "(?is)SELECT TABLE_SCHEMA, TABLE_NAME.*";
constexpr char kTables[] = "/metrics?collect[]=info_schema.tables";
constexpr char kRowsSeries[] = "tarnix_info_schema_table_rows{schema=\"app\",table=\"t0\"}";
constexpr char kAge[] = "tarnix_exporter_collector_age_seconds{collector=\"collect.info_schema.tables\"}";
constexpr char kSuccess[] = "tarnix_exporter_collector_success{collector=\"collect.info_schema.tables\"}";
constexpr char kErrors[] = "tarnix_exporter_scrape_errors_total{collector=\"collect.info_schema.tables\"}";

// `n` tables of schema app, each with `rows` estimated rows.
simnode::Response TableRows(int n, const std::string& rows) {
  std::vector<simnode::Row> out;
  for (int i = 0; i < n; ++i) {
    std::string table = "t";
    table += std::to_string(i);
    out.push_back({"app", table, "BASE TABLE", "InnoDB", "10", "Dynamic", rows, "100", "200",
                   "0", ""});
  }
  return TextResult({"TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "VERSION", "ROW_FORMAT",
                     "TABLE_ROWS", "DATA_LENGTH", "INDEX_LENGTH", "DATA_FREE", "CREATE_OPTIONS"},
                    out);
}

simnode::Scenario MasterWithTables(std::vector<simnode::Response> tables) {
  simnode::Scenario s = RoleScenario("self", "3306");
  EXPECT_TRUE(s.AddPattern(kTablePattern, std::move(tables)).ok());
  return s;
}

int TableStatements(const simnode::Server& node) {
  int n = 0;
  for (const auto& s : node.Statements()) n += s.text.rfind("SELECT TABLE_SCHEMA", 0) == 0;
  return n;
}

// A scrape that Prometheus bounds to `seconds` (the exporter answers 250 ms
// before), or unbounded for 0.
harness::HttpResponse Scrape(int port, const std::string& target, int seconds = 0) {
  if (seconds == 0) return harness::HttpGet(port, target);
  return harness::HttpGet(port, target, {{"X-Prometheus-Scrape-Timeout-Seconds", std::to_string(seconds)}});
}

class CollectorCacheTest : public ::testing::Test {
 protected:
  void Start(simnode::Scenario scenario, std::vector<std::string> flags) {
    node_ = std::make_unique<simnode::Server>(std::move(scenario));
    ASSERT_TRUE(node_->Start().ok());
    flags.push_back("--collect.info_schema.tables.databases=app");
    ASSERT_TRUE(exporter_.Start(flags, {{"DATA_SOURCE_NAME", DsnFor(node_->port())}})) << exporter_.Stderr();
  }
  harness::HttpResponse Get(const std::string& target, int seconds = 0) {
    return Scrape(exporter_.port(), target, seconds);
  }

  std::unique_ptr<simnode::Server> node_;
  harness::ExporterProcess exporter_;
};

TEST_F(CollectorCacheTest, TwoScrapersShareOneStatementPerInterval) {
  simnode::Response slow = TableRows(3, "5");
  slow.delay_ms = 300;  // long enough for both scrapers to find the refresh running
  Start(MasterWithTables({slow}), {"--collect.min-interval=info_schema.tables=1h"});

  auto scrape_25 = [this] {
    std::vector<harness::HttpResponse> answers;
    for (int i = 0; i < 25; ++i) answers.push_back(Get(kTables));
    return answers;
  };
  auto first = std::async(std::launch::async, scrape_25);
  auto second = std::async(std::launch::async, scrape_25);
  for (auto* answers : {&first, &second}) {
    for (const harness::HttpResponse& r : answers->get()) {
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(LinesWithPrefix(r.body, "tarnix_info_schema_table_rows{").size(), 3u) << r.body;
      EXPECT_EQ(SeriesValue(r.body, kSuccess), 1.0);
      EXPECT_TRUE(SeriesValue(r.body, kAge).has_value());
      EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 0.0);
    }
  }
  EXPECT_EQ(TableStatements(*node_), 1);
  // The series carry no timestamps: a sample line is name, labels, value.
  const std::string body = Get(kTables).body;
  for (const std::string& line : LinesWithPrefix(body, "tarnix_info_schema_table_rows{")) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
  }
}

TEST_F(CollectorCacheTest, ARefreshSlowerThanTheDeadlineIsServedStaleThenFresh) {
  simnode::Response slow = TableRows(1, "7");
  slow.delay_ms = 2000;
  Start(MasterWithTables({TableRows(1, "5"), slow}), {"--collect.min-interval=info_schema.tables=1s"});

  harness::HttpResponse first = Get(kTables);
  EXPECT_EQ(SeriesValue(first.body, kRowsSeries), 5.0) << first.body;
  EXPECT_EQ(SeriesValue(first.body, kAge), 0.0) << "run in this scrape";

  std::this_thread::sleep_for(milliseconds(1200));
  const Clock::time_point asked = Clock::now();
  harness::HttpResponse stale = Get(kTables, 1);
  EXPECT_LT(Clock::now() - asked, milliseconds(1000)) << "answered by its deadline (750 ms)";
  EXPECT_EQ(SeriesValue(stale.body, kRowsSeries), 5.0) << stale.body;
  EXPECT_GE(SeriesValue(stale.body, kAge).value_or(0), 1.2);
  EXPECT_EQ(SeriesValue(stale.body, kSuccess), 1.0) << "the last refresh that ended succeeded";

  // The refresh goes on in the background and ends about 2 s after it began.
  std::this_thread::sleep_for(milliseconds(1800));
  harness::HttpResponse fresh = Get(kTables, 1);
  EXPECT_EQ(SeriesValue(fresh.body, kRowsSeries), 7.0) << fresh.body;
  EXPECT_LT(SeriesValue(fresh.body, kAge).value_or(99), 1.0);
  EXPECT_EQ(TableStatements(*node_), 2);
}

TEST_F(CollectorCacheTest, AFailedRefreshKeepsTheLastResultUntilItsMaximumAge) {
  Start(MasterWithTables({TableRows(1, "5"), simnode::Response::Error(1105, "HY000", "tables unavailable")}),
        {"--collect.min-interval=info_schema.tables=2s", "--collect.max-age=info_schema.tables=5s"});
  const Clock::time_point taken = Clock::now();
  harness::HttpResponse good = Get(kTables);
  EXPECT_EQ(SeriesValue(good.body, kRowsSeries), 5.0) << good.body;
  EXPECT_EQ(SeriesValue(good.body, kErrors), 0.0);

  std::this_thread::sleep_for(milliseconds(2200));
  // This scrape starts the refresh and, holding a good result, does not
  // wait for it; a later one sees it failed.
  EXPECT_EQ(SeriesValue(Get(kTables).body, kRowsSeries), 5.0);
  harness::HttpResponse failed;
  test_support::WaitUntil(
      [&] {
        failed = Get(kTables);
        return SeriesValue(failed.body, kErrors) == 1.0;
      },
      milliseconds(5000), milliseconds(20));
  EXPECT_EQ(SeriesValue(failed.body, kRowsSeries), 5.0) << "the last good result, within its maximum age";
  EXPECT_GE(SeriesValue(failed.body, kAge).value_or(0), 2.0);
  EXPECT_EQ(SeriesValue(failed.body, kSuccess), 0.0) << "success tells the last refresh";
  EXPECT_EQ(SeriesValue(failed.body, kErrors), 1.0);
  EXPECT_EQ(SeriesValue(failed.body, "tarnix_exporter_last_scrape_error"), 1.0);

  // Within the interval: no statement, and the same failure is not counted again.
  harness::HttpResponse again = Get(kTables);
  EXPECT_EQ(SeriesValue(again.body, kRowsSeries), 5.0);
  EXPECT_EQ(SeriesValue(again.body, kErrors), 1.0);
  EXPECT_EQ(TableStatements(*node_), 2);

  std::this_thread::sleep_until(taken + milliseconds(5600));
  harness::HttpResponse dropped = Get(kTables);
  EXPECT_FALSE(SeriesValue(dropped.body, kRowsSeries).has_value()) << dropped.body;
  EXPECT_GT(SeriesValue(dropped.body, kAge).value_or(0), 5.0) << "the age goes on growing";
  EXPECT_EQ(SeriesValue(dropped.body, kSuccess), 0.0);
  EXPECT_EQ(SeriesValue(dropped.body, kErrors), 2.0);
  EXPECT_EQ(TableStatements(*node_), 3);
  EXPECT_NE(exporter_.Stderr().find("older than its maximum age 5s"), std::string::npos) << exporter_.Stderr();
}

TEST_F(CollectorCacheTest, ARefreshPastItsTimeoutIsCutAndKilledOnTheNode) {
  simnode::Response hung = TableRows(1, "5");
  hung.hang = true;
  Start(MasterWithTables({hung}),
        {"--collect.min-interval=info_schema.tables=1h", "--collect.refresh-timeout=1s"});

  const Clock::time_point asked = Clock::now();
  harness::HttpResponse first = Get(kTables, 1);
  EXPECT_LT(Clock::now() - asked, milliseconds(1000));
  EXPECT_FALSE(SeriesValue(first.body, kRowsSeries).has_value());
  EXPECT_EQ(SeriesValue(first.body, kSuccess), 0.0);
  EXPECT_EQ(SeriesValue(first.body, kErrors), 0.0) << "nothing failed yet: the refresh runs on";

  // The statement that hung is stopped on the node, and the refresh's own
  // connection closed: nothing of the exporter's is left running there.
  uint32_t hung_connection = 0;
  for (const auto& s : node_->Statements()) {
    if (s.text.rfind("SELECT TABLE_SCHEMA", 0) == 0) hung_connection = s.connection_id;
  }
  ASSERT_NE(hung_connection, 0u);
  const std::string kill = "KILL QUERY " + std::to_string(hung_connection);
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        for (const auto& s : node_->Statements()) {
          if (s.text == kill) return true;
        }
        return false;
      },
      milliseconds(5000), milliseconds(50)));
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, std::chrono::seconds(5)));

  harness::HttpResponse after = Get(kTables);
  EXPECT_EQ(SeriesValue(after.body, kSuccess), 0.0);
  EXPECT_EQ(SeriesValue(after.body, kErrors), 1.0);
  EXPECT_EQ(TableStatements(*node_), 1) << "within its interval even after a failure";
  EXPECT_NE(exporter_.Stderr().find("--collect.refresh-timeout=1s"), std::string::npos) << exporter_.Stderr();
}

TEST(CollectorCacheProbeTest, ProbesAreCachedPerTargetAndTheLeastRecentTargetIsForgotten) {
  std::vector<std::unique_ptr<simnode::Server>> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<simnode::Server>(MasterWithTables({TableRows(1, std::to_string(i))})));
    ASSERT_TRUE(nodes.back()->Start().ok());
  }
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.min-interval=info_schema.tables=1h", "--collect.max-targets-cached=1",
                              "--collect.info_schema.tables.databases=app", "--probe.allowed-targets=127.0.0.1"},
                             {{"DATA_SOURCE_NAME", DsnFor(nodes[2]->port())}}))
      << exporter.Stderr();
  auto probe = [&](int i) {
    harness::HttpResponse r = harness::HttpGet(
        exporter.port(), "/probe?target=127.0.0.1:" + std::to_string(nodes[i]->port()) + "&collect[]=info_schema.tables");
    EXPECT_EQ(SeriesValue(r.body, kRowsSeries), i) << r.body;
    return r;
  };
  probe(0);
  probe(0);
  EXPECT_EQ(TableStatements(*nodes[0]), 1);
  probe(1);  // the only probe target kept is now node 1
  probe(1);
  EXPECT_EQ(TableStatements(*nodes[1]), 1);
  // The exporter's own node is kept besides the bound and forgets nobody.
  EXPECT_EQ(SeriesValue(harness::HttpGet(exporter.port(), kTables).body, kRowsSeries), 2.0);
  probe(1);
  EXPECT_EQ(TableStatements(*nodes[1]), 1);
  probe(0);
  EXPECT_EQ(TableStatements(*nodes[0]), 2) << "forgotten, so asked again";
}

TEST(CollectorCacheStartTest, NamesAndDurationsThatCannotBeRightStopStartUp) {
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  } cases[] = {
      {{"--collect.min-interval=info_schema.tabels=5m"}, "info_schema.tabels\\\", which is no scraper"},
      {{"--collect.min-interval=info_schema.tables"}, "--collect.min-interval takes NAME=DURATION"},
      {{"--collect.min-interval=info_schema.tables=5"}, "not a valid duration string"},
      {{"--collect.max-age=info_schema.tables=1m"}, "--collect.max-age info_schema.tables: that scraper has no minimum interval"},
      {{"--collect.min-interval=info_schema.tables=5m", "--collect.max-age=info_schema.tables=1m"},
       "--collect.max-age info_schema.tables=1m is below its interval of 5m"},
      {{"--collect.max-targets-cached=0"}, "--collect.max-targets-cached must be at least 1"},
      {{"--collect.max-age=custom.nope=1m"}, "custom.nope\\\", which is no scraper"},
  };
  for (const Case& c : cases) {
    harness::ExporterProcess exporter;
    EXPECT_EQ(exporter.Run(c.flags, {{"DATA_SOURCE_NAME", DsnFor(1)}}), 1) << c.flags.back();
    EXPECT_NE(exporter.Stderr().find(c.line), std::string::npos) << exporter.Stderr();
  }
}

TEST(CollectorCacheStartTest, AnIntervalForADisabledScraperIsAcceptedWithAWarning) {
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.min-interval=heartbeat=5m"}, {{"DATA_SOURCE_NAME", DsnFor(1)}}))
      << exporter.Stderr();
  // The log line quotes the name; its text escapes the quotes.
  EXPECT_TRUE(exporter.WaitForOutput("heartbeat\\\", which is disabled: the setting has no effect until --collect.heartbeat is on",
                                     std::chrono::seconds(2)))
      << exporter.Stderr();
}

}  // namespace
}  // namespace exporter_test

namespace exporter_test {
namespace {

class CustomCollectorPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("custom-path-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  std::string dir_;
};

constexpr char kQueues[] = R"(collector_name: app
metrics:
  - metric_name: app_queue_depth
    type: gauge
    help: 'Rows waiting per queue.'
    key_labels: [queue]
    values: [depth]
    query: SELECT queue, depth FROM app.queues
)";
constexpr char kBuild[] = R"(  - metric_name: app_build_info
    type: gauge
    help: 'Application build.'
    key_labels: [version]
    static_value: 1
    query: SELECT version FROM app.build
)";

TEST_F(CustomCollectorPathTest, ServedByNameAndReadAgainAfterAnEditAndAfterABrokenEdit) {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact("SELECT queue, depth FROM app.queues", TextResult({"queue", "depth"}, {{"a", "3"}}));
  s.AddExact("SELECT version FROM app.build", TextResult({"version"}, {{"1.2"}}));
  s.AddExact("SELECT lag FROM app.lag", TextResult({"lag"}, {{"9"}}));
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());
  Write("app.collector.yml", kQueues);
  Write("lag.collector.yml", "collector_name: lag\nmin_interval: 1h\nmetrics:\n  - metric_name: app_lag\n"
                             "    type: gauge\n    help: h\n    values: [lag]\n    query: SELECT lag FROM app.lag\n");
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir_ + "/*.collector.yml"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  EXPECT_NE(exporter.Stderr().find(" custom.app (" + dir_ + "/app.collector.yml)"), std::string::npos);
  const std::string target = "/metrics?collect[]=custom.app&collect[]=custom.lag";

  harness::HttpResponse first = harness::HttpGet(exporter.port(), target);
  EXPECT_EQ(SeriesValue(first.body, "app_queue_depth{queue=\"a\"}"), 3.0) << first.body;
  EXPECT_EQ(SeriesValue(first.body, "tarnix_exporter_collector_success{collector=\"collect.custom.app\"}"), 1.0);
  EXPECT_EQ(SeriesValue(first.body, "tarnix_exporter_scrape_errors_total{collector=\"collect.custom.app\"}"), 0.0);
  // The file's min_interval puts that collector behind the cache.
  EXPECT_EQ(SeriesValue(first.body, "app_lag"), 9.0);
  EXPECT_EQ(SeriesValue(first.body, "tarnix_exporter_collector_age_seconds{collector=\"collect.custom.lag\"}"), 0.0);
  EXPECT_FALSE(SeriesValue(first.body, "tarnix_exporter_collector_age_seconds{collector=\"collect.custom.app\"}"));

  Write("app.collector.yml", std::string(kQueues) + kBuild);
  harness::HttpResponse edited = harness::HttpGet(exporter.port(), target);
  EXPECT_EQ(SeriesValue(edited.body, "app_build_info{version=\"1.2\"}"), 1.0) << edited.body;

  Write("app.collector.yml", std::string(kQueues) + kBuild + "  - metric_name: [\n");
  harness::HttpResponse broken = harness::HttpGet(exporter.port(), target);
  EXPECT_EQ(SeriesValue(broken.body, "app_queue_depth{queue=\"a\"}"), 3.0) << broken.body;
  EXPECT_EQ(SeriesValue(broken.body, "app_build_info{version=\"1.2\"}"), 1.0);
  EXPECT_TRUE(exporter.WaitForOutput("keeping the last good set: " + dir_ + "/app.collector.yml: line", std::chrono::seconds(2)))
      << exporter.Stderr();

  int lag_statements = 0;
  for (const auto& st : node.Statements()) lag_statements += st.text == "SELECT lag FROM app.lag";
  EXPECT_EQ(lag_statements, 1);
}

TEST_F(CustomCollectorPathTest, AFileThatCouldChangeTheNodeStopsStartUp) {
  Write("bad.collector.yml", "collector_name: bad\nmetrics:\n  - metric_name: bad_x\n    type: gauge\n    help: h\n"
                             "    values: [v]\n    query: SELECT 1; DELETE FROM app.q\n");
  harness::ExporterProcess exporter;
  EXPECT_EQ(exporter.Run({"--collect.custom.files=" + dir_ + "/*.collector.yml"}, {{"DATA_SOURCE_NAME", DsnFor(1)}}), 1);
  EXPECT_NE(exporter.Stderr().find(dir_ + "/bad.collector.yml: line 7: metrics[0].query: refused: holds more than "
                                          "one statement"),
            std::string::npos)
      << exporter.Stderr();
}

}  // namespace
}  // namespace exporter_test
