// Pool and Rows against the simulated node, where a result can be cut short
// at an exact row and the server counts every connection.
#include <gtest/gtest.h>

#include <thread>

#include "platform/sql/pool.h"
#include "simnode/simnode.h"

namespace platform::sql {
namespace {

using simnode::Response;

Response Ids(int n) {
  std::vector<simnode::Row> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({std::to_string(i)});
  return Response::ResultSet({{"id", simnode::ColumnType::kLongLong}}, std::move(rows));
}

class PoolOnSimulatedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    simnode::Scenario s("u", "p:w@d");
    s.AddExact("SELECT ok", Ids(3));
    Response cut = Ids(3);
    cut.error_after_rows = 2;
    cut.cut_short_error = {1317, "70100", "Query execution was interrupted"};
    s.AddExact("SELECT cut", cut);
    Response dropped = Ids(3);
    dropped.drop_after_rows = 1;
    s.AddExact("SELECT dropped", dropped);
    node_ = std::make_unique<simnode::Server>(std::move(s));
    ASSERT_TRUE(node_->Start().ok());
    auto pool = Pool::Open("u:p:w@d@tcp(127.0.0.1:" + std::to_string(node_->port()) + ")/db");
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_ = *pool;
    pool_->SetMaxOpenConns(1);
    pool_->SetMaxIdleConns(1);
  }

  // Reads every row; returns how many there were.
  int Drain(Rows& rows) {
    int n = 0;
    while (rows.Next()) ++n;
    return n;
  }

  std::unique_ptr<simnode::Server> node_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolOnSimulatedNode, OpeningConnectsNothing) {
  EXPECT_EQ(node_->ConnectionsOpened(), 0u);
  ASSERT_TRUE(pool_->Ping().ok());
  EXPECT_EQ(node_->ConnectionsOpened(), 1u);
}

TEST_F(PoolOnSimulatedNode, ResultCutShortIsToldApartFromANormalEnd) {
  struct Case {
    const char* sql;
    int rows;
    bool failed;
    const char* text;
  } cases[] = {
      {"SELECT ok", 3, false, ""},
      {"SELECT cut", 2, true, "Query execution was interrupted"},
      {"SELECT dropped", 1, true, ""},
  };
  for (const auto& c : cases) {
    auto rows = pool_->Query(c.sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(Drain(*rows), c.rows) << c.sql;
    EXPECT_EQ(!rows->Err().ok(), c.failed) << c.sql;
    EXPECT_NE(rows->Err().message().find(c.text), std::string::npos) << rows->Err().message();
    // The pool stays usable after either kind of failure.
    auto again = pool_->Query("SELECT ok");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(Drain(*again), 3);
  }
  pool_->Close();
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, std::chrono::seconds(5)));
  EXPECT_EQ(node_->MaxConnectionsOpenAtOnce(), 1);
}

TEST_F(PoolOnSimulatedNode, SecondQueryWaitsForTheFirstResult) {
  auto first = pool_->Query("SELECT ok");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->Next());
  std::atomic<bool> second_done{false};
  std::thread other([&] {
    auto second = pool_->Query("SELECT ok");
    EXPECT_TRUE(second.ok());
    if (second.ok()) {
      EXPECT_EQ(Drain(*second), 3);
    }
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_done.load());  // the lease is still held by `first`
  EXPECT_EQ(Drain(*first), 2);       // reading to the end gives it back
  other.join();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(node_->MaxConnectionsOpenAtOnce(), 1);
}

}  // namespace
}  // namespace platform::sql
