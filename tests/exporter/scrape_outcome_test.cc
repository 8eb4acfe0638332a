// What a scrape reports about itself: last_scrape_error tells each scrape's
// own outcome, and a result that ends on an error is a failure, not a short
// success.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/wait.h"

namespace exporter_test {
namespace {

constexpr char kStatus[] = "SHOW STATUS EXTENDED";
constexpr char kStatusTarget[] = "/metrics?collect[]=show_status_extended";
constexpr char kTablePattern[] = "(?is)SELECT TABLE_SCHEMA, TABLE_NAME.*";

simnode::Response StatusRows(int n) {
  std::vector<simnode::Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({"Status_" + std::to_string(i), std::to_string(i)});
  return TextResult({"Variable_name", "Value"}, rows);
}

simnode::Response TableRows(int n) {
  std::vector<simnode::Row> rows;
  for (int i = 0; i < n; ++i) {
    std::string table = "t";
    table += std::to_string(i);
    rows.push_back({"app", table, "BASE TABLE", "InnoDB", "10", "Dynamic", "5", "100",
                    "200", "0", ""});
  }
  return TextResult({"TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "VERSION", "ROW_FORMAT",
                     "TABLE_ROWS", "DATA_LENGTH", "INDEX_LENGTH", "DATA_FREE", "CREATE_OPTIONS"},
                    rows);
}

class ScrapeOutcomeTest : public ::testing::Test {
 protected:
  void Start(simnode::Scenario scenario) {
    node_ = std::make_unique<simnode::Server>(std::move(scenario));
    ASSERT_TRUE(node_->Start().ok());
    ASSERT_TRUE(exporter_.Start({"--collect.info_schema.tables.databases=app"},
                                {{"DATA_SOURCE_NAME", DsnFor(node_->port())}}))
        << exporter_.Stderr();
  }
  harness::HttpResponse Get(const std::string& target) { return harness::HttpGet(exporter_.port(), target); }

  std::unique_ptr<simnode::Server> node_;
  harness::ExporterProcess exporter_;
};

TEST_F(ScrapeOutcomeTest, LastScrapeErrorFollowsEachScrape) {
  simnode::Scenario s = RoleScenario("self", "3306");
  s.AddExact(kStatus, std::vector<simnode::Response>{
                          simnode::Response::Error(1105, "HY000", "status unavailable"), StatusRows(2)});
  Start(std::move(s));
  EXPECT_EQ(SeriesValue(Get(kStatusTarget).body, "tarnix_exporter_last_scrape_error"), 1.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SeriesValue(Get(kStatusTarget).body, "tarnix_exporter_last_scrape_error"), 0.0);
  }
}

TEST_F(ScrapeOutcomeTest, OverlappingScrapesEachSetTheirOwnOutcome) {
  // The first scrape is slow and succeeds; the second starts later, fails,
  // and ends first.
  simnode::Scenario s = RoleScenario("self", "3306");
  simnode::Response slow = StatusRows(2);
  slow.delay_ms = 800;
  s.AddExact(kStatus, std::vector<simnode::Response>{
                          slow, simnode::Response::Error(1105, "HY000", "status unavailable")});
  Start(std::move(s));
  auto first = std::async(std::launch::async, [this] { return Get(kStatusTarget); });
  // The second starts once the node holds the first's slow statement.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        for (const simnode::Statement& st : node_->Statements()) {
          if (st.text == kStatus) return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  harness::HttpResponse second = Get(kStatusTarget);
  EXPECT_EQ(SeriesValue(second.body, "tarnix_exporter_last_scrape_error"), 1.0) << second.body;
  harness::HttpResponse later = first.get();
  EXPECT_EQ(SeriesValue(later.body, "tarnix_exporter_last_scrape_error"), 0.0) << later.body;
}

TEST_F(ScrapeOutcomeTest, AResultCutShortIsThatScrapersFailure) {
  struct Case {
    const char* name;
    const char* target;
    const char* collector;     // whose error counter rises; "" for the role query
    const char* kept_prefix;   // series of the rows before the cut
    bool role_cut;
    simnode::Response (*response)();
  } cases[] = {
      {"status, error packet", kStatusTarget, "collect.show_status_extended", "tarnix_status_status_",
       false,
       [] {
         simnode::Response r = StatusRows(5);
         r.error_after_rows = 2;
         r.cut_short_error = {1317, "70100", "Query execution was interrupted"};
         return r;
       }},
      {"status, connection lost", kStatusTarget, "collect.show_status_extended", "tarnix_status_status_",
       false,
       [] {
         simnode::Response r = StatusRows(5);
         r.drop_after_rows = 2;
         return r;
       }},
      {"tables, error packet", "/metrics?collect[]=info_schema.tables", "collect.info_schema.tables",
       "tarnix_info_schema_table_rows{", false,
       [] {
         simnode::Response r = TableRows(5);
         r.error_after_rows = 2;
         r.cut_short_error = {1317, "70100", "Query execution was interrupted"};
         return r;
       }},
      {"role query, error packet before its row", kStatusTarget, "", "", true,
       [] {
         simnode::Response r =
             TextResult({"IFNULL(@@master_aggregator, '')", "@@port"}, {{"self", "3306"}});
         r.error_after_rows = 0;
         r.cut_short_error = {1317, "70100", "Query execution was interrupted"};
         return r;
       }},
  };
  simnode::Scenario healthy = RoleScenario("self", "3306");
  healthy.AddExact(kStatus, StatusRows(5));
  ASSERT_TRUE(healthy.AddPattern(kTablePattern, TableRows(5)).ok());
  Start(healthy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simnode::Scenario s(kUser, kPassword);
    s.AddExact("select IFNULL(@@master_aggregator, ''), @@port",
               c.role_cut ? c.response()
                          : TextResult({"IFNULL(@@master_aggregator, '')", "@@port"}, {{"self", "3306"}}));
    s.AddExact("show cluster id", TextResult({"Cluster Id"}, {{"42"}}));
    s.AddExact(kStatus, c.role_cut ? StatusRows(5) : c.response());
    ASSERT_TRUE(s.AddPattern(kTablePattern, c.response()).ok());
    node_->SetScenario(std::move(s));

    const std::string series =
        std::string("tarnix_exporter_scrape_errors_total{collector=\"") + c.collector + "\"}";
    const double before = SeriesValue(Get("/metrics?collect[]=").body, series).value_or(0);
    harness::HttpResponse r = Get(c.target);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 1.0) << r.body;
    if (c.role_cut) {
      EXPECT_EQ(r.raw_head.find("X-Tarnix-Role-Port"), std::string::npos) << r.raw_head;
    } else {
      EXPECT_EQ(SeriesValue(r.body, series), before + 1) << r.body;
      EXPECT_EQ(LinesWithPrefix(r.body, c.kept_prefix).size(), 2u) << r.body;
      EXPECT_NE(exporter_.Stderr().find(std::string("Error scraping for ") + c.collector),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace exporter_test
