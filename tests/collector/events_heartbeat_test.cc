// Cluster events and heartbeat scrapers.
#include "scrape_fixture.h"
#include "tarnix_exporter/collector/events.h"
#include "tarnix_exporter/collector/heartbeat.h"

namespace tarnix::collector::testing {
namespace {

using simnode::Response;
using simnode::Scenario;

const char kEvents[] =
    "SELECT COUNT(*) as count, SEVERITY as severity, EVENT_TYPE as eventtype, IP_ADDR as ipaddr, "
    "PORT as port, TYPE as type FROM INFORMATION_SCHEMA.MV_EVENTS AS events INNER JOIN "
    "INFORMATION_SCHEMA.MV_NODES AS nodes ON events.ORIGIN_NODE_ID=nodes.ID GROUP BY EVENT_TYPE, "
    "ORIGIN_NODE_ID";

std::vector<simnode::Column> EventColumns() {
  return {Int("count"), Text("severity"), Text("eventtype"), Text("ipaddr"), Int("port"), Text("type")};
}

class EventsTest : public ScrapeTest {};

TEST_F(EventsTest, OneGaugePerTypeAndNode) {
  Scenario scenario;
  // The node has done the inner join and grouping; events of nodes no longer
  // listed never reach the exporter.
  scenario.AddExact(kEvents, Response::ResultSet(EventColumns(),
                                                 {
                                                     {"3", "NOTICE", "NODE_ONLINE", "127.0.0.11", "3306", "LEAF"},
                                                     {"1", "WARNING", "NODE_OFFLINE", "127.0.0.11", "3306", "LEAF"},
                                                     {"2", "NOTICE", "NODE_ONLINE", "127.0.0.12", "3307", "LEAF"},
                                                     {"1", std::nullopt, "X", "127.0.0.1", "3306", "MA"},
                                                     {"1", "NOTICE", "BAD-TYPE", "127.0.0.1", "3306", "MA"},
                                                     {"5", "Notice", "Mixed_Case", "127.0.0.1", "3306", "MA"},
                                                 }));
  StartNode(std::move(scenario));
  ::testing::internal::CaptureStderr();
  platform::Error err = Scrape(ScrapeEvents());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Statements(), std::vector<std::string>{kEvents});

  EXPECT_EQ(sink_.Value("tarnix_event_NODE_ONLINE_NOTICE",
                        {{"node", "127.0.0.11:3306"}, {"nodetype", "LEAF"}}),
            3);
  EXPECT_EQ(sink_.Value("tarnix_event_NODE_ONLINE_NOTICE",
                        {{"node", "127.0.0.12:3307"}, {"nodetype", "LEAF"}}),
            2);
  EXPECT_EQ(sink_.Value("tarnix_event_NODE_OFFLINE_WARNING",
                        {{"node", "127.0.0.11:3306"}, {"nodetype", "LEAF"}}),
            1);
  EXPECT_EQ(sink_.Value("tarnix_event_Mixed_Case_Notice", {{"node", "127.0.0.1:3306"}, {"nodetype", "MA"}}),
            5);
  EXPECT_EQ(sink_.series().size(), 4u) << "the NULL row and the bad name are skipped";
  EXPECT_EQ(sink_.series()[0].help, "count of event");
  EXPECT_TRUE(sink_.failures().empty());
  EXPECT_NE(log.find("severity"), std::string::npos) << log;
  EXPECT_NE(log.find("BAD-TYPE_NOTICE"), std::string::npos) << log;
}

TEST_F(EventsTest, EmptyTableAndFailingQuery) {
  Scenario scenario;
  scenario.AddExact(kEvents, std::vector<Response>{
                                 Response::ResultSet(EventColumns(), {}),
                                 Response::Error(1146, "42S02", "Unknown table 'MV_EVENTS'"),
                             });
  StartNode(std::move(scenario));
  EXPECT_TRUE(Scrape(ScrapeEvents()).ok());
  ::testing::internal::CaptureStderr();
  platform::Error err = Scrape(ScrapeEvents());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown table"), std::string::npos) << log;
  EXPECT_TRUE(sink_.series().empty());
}

const char kHeartbeat[] =
    "SELECT UNIX_TIMESTAMP(ts), UNIX_TIMESTAMP(NOW(6)), server_id from `heartbeat`.`heartbeat`";

std::vector<simnode::Column> HeartbeatColumns() {
  return {{"UNIX_TIMESTAMP(ts)", simnode::ColumnType::kNewDecimal},
          {"UNIX_TIMESTAMP(NOW(6))", simnode::ColumnType::kNewDecimal},
          Int("server_id")};
}

class HeartbeatTest : public ScrapeTest {};

TEST_F(HeartbeatTest, NowThenStoredForEveryRow) {
  Scenario scenario;
  scenario.AddExact(kHeartbeat,
                    Response::ResultSet(HeartbeatColumns(),
                                        {{"1767225600.000000", "1767225601.000000", "1"},
                                         {"1767225599.500000", "1767225601.250000", "2"},
                                         {"1767225601", "1767225601.250000", "-7"}}));
  StartNode(std::move(scenario));
  ASSERT_TRUE(Scrape(ScrapeHeartbeat()).ok());
  EXPECT_EQ(Statements(), std::vector<std::string>{kHeartbeat});
  auto series = sink_.series();
  ASSERT_EQ(series.size(), 6u);
  const std::vector<std::string> ids = {"1", "2", "-7"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(series[2 * i].name, "tarnix_heartbeat_now_timestamp_seconds");
    EXPECT_EQ(series[2 * i + 1].name, "tarnix_heartbeat_stored_timestamp_seconds");
    EXPECT_EQ(series[2 * i].labels.at("server_id"), ids[i]);
    EXPECT_EQ(series[2 * i + 1].labels.at("server_id"), ids[i]);
  }
  EXPECT_EQ(series[0].value - series[1].value, 1);
  EXPECT_EQ(series[3].value, 1767225599.5);
  EXPECT_EQ(series[0].help, "Timestamp of the current server.");
  EXPECT_EQ(series[1].help, "Timestamp stored in the heartbeat table.");
}

TEST_F(HeartbeatTest, NamesAreQuotedIdentifiers) {
  EXPECT_EQ(QuoteIdentifier("heartbeat"), "`heartbeat`");
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdentifier("x`; DROP TABLE y; --"), "`x``; DROP TABLE y; --`");

  Scenario scenario;
  ASSERT_TRUE(scenario.AddPattern("SELECT UNIX_TIMESTAMP.*", Response::ResultSet(HeartbeatColumns(), {})).ok());
  StartNode(std::move(scenario));
  FlagOverride<std::string> db(&collect_heartbeat_database, "ops");
  FlagOverride<std::string> table(&collect_heartbeat_table, "hb`.`other");
  ASSERT_TRUE(Scrape(ScrapeHeartbeat()).ok());
  EXPECT_EQ(Statements(), std::vector<std::string>{
                              "SELECT UNIX_TIMESTAMP(ts), UNIX_TIMESTAMP(NOW(6)), server_id from "
                              "`ops`.`hb``.``other`"});
}

TEST_F(HeartbeatTest, BadRowsEndTheScrapeKeepingEarlierSeries) {
  Scenario scenario;
  scenario.AddExact(
      kHeartbeat,
      std::vector<Response>{
          Response::ResultSet(HeartbeatColumns(), {{"1767225600", "1767225601", "1"},
                                                   {std::nullopt, "1767225601", "2"}}),
          Response::ResultSet(HeartbeatColumns(), {{"1767225600", "1767225601", std::nullopt}}),
          Response::Error(1146, "42S02", "Table 'heartbeat.heartbeat' doesn't exist"),
      });
  StartNode(std::move(scenario));
  platform::Error null_time = Scrape(ScrapeHeartbeat());
  ASSERT_FALSE(null_time.ok());
  EXPECT_EQ(null_time.message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(sink_.series().size(), 2u);
  EXPECT_FALSE(Scrape(ScrapeHeartbeat()).ok()) << "a NULL server id";
  platform::Error missing = Scrape(ScrapeHeartbeat());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("doesn't exist"), std::string::npos);
  EXPECT_EQ(sink_.series().size(), 2u);
  EXPECT_EQ(pool_->OpenConnections(), 1);
}

}  // namespace
}  // namespace tarnix::collector::testing
