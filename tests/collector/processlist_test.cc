// Process-list thread states: the state derivation, the min-time statement,
// the per-state and per-database sums and the rows that fail a scrape.
#include "scrape_fixture.h"
#include "tarnix_exporter/collector/info_schema_processlist.h"

namespace tarnix::collector::testing {
namespace {

using simnode::Response;
using simnode::Scenario;

TEST(DeriveThreadStateTest, Table) {
  struct Case {
    const char* command;
    const char* state;
    const char* want;
  };
  const Case cases[] = {
      {"Sleep", "", "idle"},
      {"Sleep", "User sleep", "idle"},                 // through the mapping
      {"Sleep", "cleaning up", "cleaning up"},         // a known name passes through
      {"Sleep", "pondering", "other"},
      {"Query", "Waiting for table metadata lock", "waiting for lock"},
      {"Query", "lock: waiting for a while", "waiting for lock"},  // any order
      {"Query", "System lock", "waiting for lock"},
      {"Query", "pondering", "executing"},
      {"Query", "", "executing"},
      {"Binlog Dump", "Master has sent all binlog to slave", "replication master"},
      {"BINLOG_DUMP", "", "replication master"},
      {"Connect", "", "other"},
      {"Query", "SENDING_DATA", "sending data"},
      {"Query", "Copy to tmp table", "copying to tmp table"},
      {"Query", "query end", "end"},
      {"Query", "Updating main table", "updating"},
      {"Query", "deleting from reference tables", "deleting"},
      {"Daemon", "idle", "idle"},
      {"Daemon", "other", "other"},
      {"Daemon", "waiting for lock", "waiting for lock"},
      {"Daemon", "Waiting on cond", "waiting on cond"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveThreadState(c.command, c.state), c.want) << c.command << " / " << c.state;
  }
}

std::vector<simnode::Column> ProcesslistColumns() {
  return {Text("COALESCE(command,'')"), Text("COALESCE(state,'')"), Text("COALESCE(db,'')"),
          Int("count(*)"), {"sum(time)", simnode::ColumnType::kNewDecimal}};
}

class ProcesslistTest : public ScrapeTest {
 protected:
  void StartWithRows(std::vector<simnode::Row> rows) {
    Scenario scenario;
    ASSERT_TRUE(scenario.AddPattern("SELECT COALESCE.*",
                                     Response::ResultSet(ProcesslistColumns(), std::move(rows))).ok());
    StartNode(std::move(scenario));
  }
};

TEST_F(ProcesslistTest, SumsPerStateAndDatabaseCountsFirst) {
  StartWithRows({
      {"Query", "update", "app", "2", "5"},
      {"Query", "updating main table", "app", "1", "3"},  // same state and db: summed
      {"Sleep", "", "", "4", "900"},                      // no default database
      {"Sleep", "", "app", "1", "10"},
      // Sums past 2^32 stay exact.
      {"Binlog Dump", "x", "", "4294967295", "4294967295"},
      {"Binlog Dump", "y", "", "4294967295", "1"},
  });
  ASSERT_TRUE(Scrape(ScrapeProcesslist()).ok());
  EXPECT_EQ(Statements(),
            std::vector<std::string>{
                "SELECT COALESCE(command,''),COALESCE(state,''),COALESCE(db,''),count(*),sum(time) "
                "FROM information_schema.processlist WHERE ID != connection_id() AND TIME >= 0 "
                "GROUP BY command,state,db"});

  const std::string threads = "tarnix_info_schema_threads";
  const std::string seconds = "tarnix_info_schema_threads_seconds";
  EXPECT_EQ(sink_.Value(threads, {{"db", "app"}, {"state", "updating"}}), 3);
  EXPECT_EQ(sink_.Value(seconds, {{"db", "app"}, {"state", "updating"}}), 8);
  EXPECT_EQ(sink_.Value(threads, {{"db", ""}, {"state", "idle"}}), 4);
  EXPECT_EQ(sink_.Value(threads, {{"db", "app"}, {"state", "idle"}}), 1);
  EXPECT_EQ(sink_.Value(threads, {{"db", ""}, {"state", "replication master"}}), 8589934590.0);
  EXPECT_EQ(sink_.Value(seconds, {{"db", ""}, {"state", "replication master"}}), 4294967296.0);

  // Only pairs that occurred, four of them, counts before seconds.
  auto names = sink_.Names();
  ASSERT_EQ(names.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(names[i], threads);
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(names[i], seconds);
  EXPECT_EQ(sink_.series()[0].help, "The number of threads (connections) split by current state.");
  EXPECT_EQ(sink_.series()[4].help,
            "The number of seconds threads (connections) have used split by current state.");
}

TEST_F(ProcesslistTest, MinTimeGoesIntoTheStatement) {
  StartWithRows({});
  FlagOverride<int64_t> min_time(&processlist_min_time, 10);
  ASSERT_TRUE(Scrape(ScrapeProcesslist()).ok());
  processlist_min_time = -3;
  ASSERT_TRUE(Scrape(ScrapeProcesslist()).ok());
  auto statements = Statements();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_NE(statements[0].find("AND TIME >= 10 GROUP BY"), std::string::npos) << statements[0];
  EXPECT_NE(statements[1].find("AND TIME >= -3 GROUP BY"), std::string::npos) << statements[1];
  EXPECT_TRUE(sink_.series().empty()) << "an empty process list sends nothing";
}

TEST_F(ProcesslistTest, UnreadableRowFailsWithNothingSent) {
  const std::vector<simnode::Row> bad_rows[] = {
      {{"Query", "executing", "app", "1", std::nullopt}},  // NULL sum
      {{"Query", "executing", "app", "4294967296", "1"}},  // above 32 bits
      {{"Query", "executing", "app", "1", "-1"}},
  };
  for (const auto& bad : bad_rows) {
    std::vector<simnode::Row> rows = {{"Sleep", "", "app", "3", "30"}};
    rows.insert(rows.end(), bad.begin(), bad.end());
    StartWithRows(rows);
    EXPECT_FALSE(Scrape(ScrapeProcesslist()).ok());
    EXPECT_TRUE(sink_.series().empty());
    EXPECT_EQ(pool_->OpenConnections(), 1);
    TearDown();
  }
}

TEST_F(ProcesslistTest, ResultCutShortReportsTheRowsRead) {
  Scenario scenario;
  Response r = Response::ResultSet(ProcesslistColumns(), {{"Sleep", "", "app", "3", "30"},
                                                          {"Query", "executing", "app", "1", "1"}});
  r.drop_after_rows = 1;
  ASSERT_TRUE(scenario.AddPattern("SELECT COALESCE.*", r).ok());
  StartNode(std::move(scenario));
  // A failure, yet the rows read before the cut are still counted and sent.
  EXPECT_FALSE(Scrape(ScrapeProcesslist()).ok());
  EXPECT_EQ(sink_.Names(), (std::vector<std::string>{"tarnix_info_schema_threads",
                                                     "tarnix_info_schema_threads_seconds"}));
}

}  // namespace
}  // namespace tarnix::collector::testing
