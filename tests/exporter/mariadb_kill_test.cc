// A statement that a real server holds is stopped on that server when the
// scrape's deadline comes, not merely abandoned by the exporter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/exporter.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/wait.h"

namespace {

using test_support::MariaDbEnvironment;
using test_support::MariaDbServer;
using Clock = std::chrono::steady_clock;

constexpr char kHeldStatement[] = "SELECT id FROM tarnix_test.held";

// Reads a table that another session holds locked, so the server keeps the
// statement waiting.
class HeldTableScraper : public tarnix::collector::Scraper {
 public:
  std::string Help() const override { return "reads a locked table"; }
  std::string Name() const override { return "held_table"; }
  bool RunOnRole(tarnix::Role) const override { return true; }
  platform::Error Scrape(platform::sql::Pool& db, platform::metrics::MetricSink&) const override {
    auto rows = db.Query(kHeldStatement);
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
    }
    return rows->Err();
  }
};

class CountingSink : public platform::metrics::MetricSink {
 public:
  void Send(platform::metrics::ConstMetric) override { ++sent; }
  void Send(platform::Result<platform::metrics::ConstMetric>) override { ++sent; }
  std::atomic<int> sent{0};
};

// Statements of the test user still running on the server, the held one
// among them.
int HeldStatementsRunning(MariaDbServer& server) {
  auto rows = server.QueryAll(
      "SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
      std::string(MariaDbServer::kUser) + "' AND info LIKE '%tarnix_test.held%'");
  if (!rows.ok() || rows->empty()) return -1;
  return std::stoi((*rows)[0][0]);
}

TEST(MariaDbDeadlineTest, AHeldStatementIsKilledOnTheServerAtTheDeadline) {
  MariaDbServer& server = *MariaDbEnvironment::server();
  ASSERT_TRUE(server.Exec("CREATE TABLE tarnix_test.held (id INT)").ok());
  ASSERT_TRUE(server.Exec("LOCK TABLES tarnix_test.held WRITE").ok());

  auto metrics = tarnix::collector::NewMetrics();
  const auto deadline = platform::Deadline::After(std::chrono::seconds(1));
  auto exporter = std::make_shared<tarnix::collector::RequestScrape>(
      server.UserDsn(), std::vector<tarnix::collector::ScraperPtr>{std::make_shared<HeldTableScraper>()},
      metrics, deadline);
  (void)exporter->ReadNodeFacts();  // this server has no role; the scrape goes on without one
  CountingSink sink;
  exporter->Collect(sink);
  EXPECT_LE(Clock::now(), deadline.when() + std::chrono::milliseconds(100));
  exporter.reset();

  // The kill reaches the server within the second the exporter allows it.
  int running = -1;
  EXPECT_TRUE(test_support::WaitUntil([&] { return (running = HeldStatementsRunning(server)) == 0; },
                                      std::chrono::seconds(2), std::chrono::milliseconds(20)))
      << running << " still running";
  int connections = -1;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        auto counted = server.CountConnections(MariaDbServer::kUser);
        connections = counted.ok() ? *counted : -1;
        return connections == 0;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20)))
      << connections << " still connected";
  EXPECT_EQ(metrics.scrape_timeouts->Value(), 1);
  EXPECT_EQ(metrics.last_scrape_error->Value(), 1);
  ASSERT_TRUE(server.Exec("UNLOCK TABLES").ok());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment(false));
  return RUN_ALL_TESTS();
}
