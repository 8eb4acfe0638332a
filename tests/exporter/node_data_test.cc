// What a node's rows get wrong (a series made twice, '' beside NULL as a
// key, label values that are not UTF-8) fails the scraper that read them,
// never the answer: on the metrics path and on probes, from built-in
// scrapers and custom collectors alike.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"

namespace exporter_test {
namespace {

constexpr char kTablePattern[] = "(?is)SELECT TABLE_SCHEMA, TABLE_NAME.*";

simnode::Row Table(const std::string& name, const std::string& rows) {
  return {"app", name, "BASE TABLE", "InnoDB", "10", "Dynamic", rows, "100", "200", "0", ""};
}

// A node whose variables, tables and queue rows each hold a fault, beside
// rows that are sound.
simnode::Scenario FaultyNode() {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact("SHOW VARIABLES", TextResult({"Variable_name", "Value"},
                                          {{"max_connections", "100"}, {"port", "3306"}, {"max_connections", "200"}}));
  EXPECT_TRUE(s.AddPattern(kTablePattern,
                           TextResult({"TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "VERSION", "ROW_FORMAT",
                                       "TABLE_ROWS", "DATA_LENGTH", "INDEX_LENGTH", "DATA_FREE", "CREATE_OPTIONS"},
                                      {Table("ok", "1"), Table("bad\xff\xfe", "2"), Table("ok", "3")}))
                  .ok());
  s.AddExact("SELECT queue, depth FROM app.queues",
             TextResult({"queue", "depth"},
                        {{"a", "1"}, {"a", "2"}, {"", "3"}, {std::nullopt, "4"}, {"b\xc3", "5"}, {"c", "6"}}));
  return s;
}

// Exit status and report of `promtool check metrics` on `body`.
std::pair<int, std::string> Promtool(const std::string& dir, const std::string& body) {
  std::ofstream(dir + "/in.prom") << body;
  const std::string cmd =
      "timeout 30 promtool check metrics < " + dir + "/in.prom > " + dir + "/report.txt 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(dir + "/report.txt");
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, report};
}

TEST(NodeDataTest, FaultyRowsFailTheirScraperAndTheAnswerStands) {
  const test_support::ScopedTempDir temp("node-data-");
  ASSERT_TRUE(temp.error().ok()) << temp.error().message();
  const std::string& dir = temp.path();
  std::ofstream(dir + "/app.collector.yml") << R"(collector_name: app
metrics:
  - metric_name: app_queue_depth
    type: gauge
    help: 'Rows waiting per queue.'
    key_labels: [queue]
    values: [depth]
    query: SELECT queue, depth FROM app.queues
)";
  simnode::Server node(FaultyNode());
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.custom.files=" + dir + "/*.collector.yml",
                              "--collect.info_schema.tables.databases=app", "--probe.allowed-targets=127.0.0.1"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();

  const std::string scrapers = "collect[]=show_variables&collect[]=info_schema.tables&collect[]=custom.app";
  const std::string targets[] = {
      "/metrics?" + scrapers,
      "/probe?target=127.0.0.1:" + std::to_string(node.port()) + "&" + scrapers,
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    harness::HttpResponse r = harness::HttpGet(exporter.port(), target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
    // The first of each repeated series, and the sound ones beside them.
    const std::pair<const char*, double> present[] = {
        {"tarnix_variable_max_connections", 100},
        {"tarnix_variable_port", 3306},
        {"tarnix_info_schema_table_rows{schema=\"app\",table=\"ok\"}", 1},
        {"tarnix_info_schema_table_rows{schema=\"app\",table=\"bad\xef\xbf\xbd\xef\xbf\xbd\"}", 2},
        {"app_queue_depth{queue=\"a\"}", 1},
        {"app_queue_depth{queue=\"\"}", 3},
        {"app_queue_depth{queue=\"b\xef\xbf\xbd\"}", 5},
        {"app_queue_depth{queue=\"c\"}", 6},
    };
    for (const auto& [series, value] : present) EXPECT_EQ(SeriesValue(r.body, series), value) << series << "\n" << r.body;
    for (const char* collector : {"collect.show_variables", "collect.info_schema.tables", "collect.custom.app"}) {
      const std::string label = std::string("{collector=\"") + collector + "\"}";
      EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_collector_success" + label), 0.0) << collector;
      // A probe's own counters start with each probe.
      EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrape_errors_total" + label), 1.0) << collector;
    }
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 1.0);
    // Exit status 3 is for lint problems alone; the only one allowed is the
    // unit in the name of the HTTP summary, which is no node's doing.
    const auto [status, report] = Promtool(dir, r.body);
    EXPECT_TRUE(status == 0 || status == 3) << status << ": " << report;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        EXPECT_EQ(line.rfind("http_request_duration_microseconds ", 0), 0u) << report;
      }
    }
  }

  // One warn line per scraper and answer, naming the scraper and the first
  // faulty series.
  const std::string log = exporter.Stderr();
  for (const char* line : {
           "level=warn", "Faulty node data in collect.custom.app",
           R"(first repeat: app_queue_depth{queue=\"a\"})",
           "Faulty node data in collect.show_variables",
           "first repeat: tarnix_variable_max_connections{}",
           "Faulty node data in collect.info_schema.tables",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A scraper served from its cache is checked as its refresh runs: what the
// cache keeps, and serves, holds no repeat.
TEST(NodeDataTest, ACachedScraperServesTheFirstOfARepeatedRow) {
  simnode::Server node(FaultyNode());
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--collect.min-interval=info_schema.tables=1h",
                              "--collect.info_schema.tables.databases=app"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  for (int i = 0; i < 2; ++i) {  // the refresh, then the result it left
    harness::HttpResponse r = harness::HttpGet(exporter.port(), "/metrics?collect[]=info_schema.tables");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(SeriesValue(r.body, "tarnix_info_schema_table_rows{schema=\"app\",table=\"ok\"}"), 1.0) << r.body;
  }
  EXPECT_TRUE(exporter.WaitForOutput("Faulty node data in collect.info_schema.tables", std::chrono::seconds(5)))
      << exporter.Stderr();
}

}  // namespace
}  // namespace exporter_test
