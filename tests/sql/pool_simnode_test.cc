// Pool and Rows against the simulated node, where a result can be cut short
// at an exact row and the server counts every connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sql/pool.h"
#include "simnode/simnode.h"
#include "tests/support/wait.h"

namespace platform::sql {
namespace {

using simnode::Response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::WaitUntil;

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
    cut.error_after_rows = 0;
    s.AddExact("SELECT cut at once", cut);
    dropped.drop_after_rows = 0;
    s.AddExact("SELECT dropped at once", dropped);
    Response hang = Ids(1);
    hang.hang = true;
    s.AddExact("SELECT hang", hang);
    Response stall = Ids(20);
    stall.stall_after_rows = 10;
    s.AddExact("SELECT stall", stall);
    node_ = std::make_unique<simnode::Server>(std::move(s));
    ASSERT_TRUE(node_->Start().ok());
    pool_ = MustOpen();
    pool_->SetMaxOpenConns(1);
    pool_->SetMaxIdleConns(1);
  }

  std::shared_ptr<Pool> MustOpen(const std::string& params = "") {
    auto pool = Pool::Open("u:p:w@d@tcp(127.0.0.1:" + std::to_string(node_->port()) + ")/db" + params);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    return pool.ok() ? *pool : nullptr;
  }

  void BecomeBlackHole() {
    simnode::Scenario hole("u", "p:w@d");
    hole.SetBlackHole(true);
    node_->SetScenario(std::move(hole));
  }

  // The statements the node received that stop connection `id`'s statement.
  int KillsOf(uint32_t id) {
    int n = 0;
    for (const simnode::Statement& st : node_->Statements()) n += st.text == "KILL QUERY " + std::to_string(id);
    return n;
  }

  uint32_t ConnectionOf(const std::string& sql) {
    for (const simnode::Statement& st : node_->Statements()) {
      if (st.text == sql) return st.connection_id;
    }
    return 0;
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
      {"SELECT cut at once", 0, true, "Query execution was interrupted"},
      {"SELECT dropped at once", 0, true, ""},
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
  // The lease is still held by `first`: the second stays waiting however
  // long we look.
  EXPECT_FALSE(WaitUntil([&] { return second_done.load(); }, 200ms));
  EXPECT_EQ(Drain(*first), 2);       // reading to the end gives it back
  other.join();
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(node_->MaxConnectionsOpenAtOnce(), 1);
}

// Each wait the node can make a caller sit through ends at the deadline,
// not a moment before, with an error the caller can tell apart; the
// connection is gone from the pool and from the node, and a statement that
// was running is stopped on the node.
TEST_F(PoolOnSimulatedNode, DeadlineEndsEveryWait) {
  struct Case {
    const char* name;
    bool black_hole;
    const char* sql;  // nullptr: Ping
    int rows_before;  // rows read before the wait; -1 when Query itself fails
    bool killed;
  } cases[] = {
      {"connect to a black hole (ping)", true, nullptr, -1, false},
      {"connect to a black hole (query)", true, "SELECT ok", -1, false},
      {"hung statement", false, "SELECT hang", -1, true},
      {"result that stalls after 10 rows", false, "SELECT stall", 10, true},
  };
  constexpr auto kBudget = 400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.black_hole) BecomeBlackHole();
    auto start = Clock::now();
    platform::Deadline deadline = platform::Deadline::After(kBudget);
    Error err;
    int rows_read = -1;
    if (c.sql == nullptr) {
      err = pool_->Ping(deadline);
    } else if (Result<Rows> rows = pool_->Query(c.sql, deadline); !rows.ok()) {
      err = rows.error();
    } else {
      rows_read = Drain(*rows);
      err = rows->Err();
    }
    auto took = Clock::now() - start;
    EXPECT_TRUE(IsDeadlineExceeded(err)) << err.message();
    EXPECT_TRUE(IsDeadlineExceeded(err.Wrap("scraping: "))) << "a wrapped deadline is still one";
    EXPECT_EQ(rows_read, c.rows_before);
    EXPECT_GE(took, kBudget);
    EXPECT_LT(took, kBudget + 700ms) << "a deadline must end the wait, not the node";
    EXPECT_EQ(pool_->OpenConnections(), 0);
    EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, 5s));
    if (c.sql != nullptr && !c.black_hole) {
      EXPECT_EQ(KillsOf(ConnectionOf(c.sql)), c.killed ? 1 : 0);
    }
    // The pool serves the next caller as usual.
    if (!c.black_hole) {
      auto again = pool_->Query("SELECT ok", platform::Deadline::After(5s));
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(Drain(*again), 3);
    }
    pool_.reset();
    node_.reset();
  }
}

TEST_F(PoolOnSimulatedNode, CancellerFromAnotherThreadEndsTheWaitAtOnce) {
  auto cancel = std::make_shared<Canceller>();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Fired once the node holds the statement, so that it is a running
    // statement the canceller ends, not one not yet sent.
    EXPECT_TRUE(WaitUntil([&] { return ConnectionOf("SELECT hang") != 0; }, 10s));
    cancelled_at = Clock::now();
    cancel->Cancel();
  });
  auto rows = pool_->Query("SELECT hang", {}, cancel);
  auto ended_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(IsCancelled(rows.error())) << rows.error().message();
  EXPECT_LT(ended_at - cancelled_at, 700ms);
  EXPECT_EQ(KillsOf(ConnectionOf("SELECT hang")), 1);
  EXPECT_EQ(pool_->OpenConnections(), 0);

  // A fired canceller fails later calls without touching the node.
  uint64_t opened = node_->ConnectionsOpened();
  EXPECT_TRUE(IsCancelled(pool_->Ping({}, cancel)));
  EXPECT_TRUE(IsCancelled(pool_->Query("SELECT ok", {}, cancel).error()));
  EXPECT_EQ(node_->ConnectionsOpened(), opened);
  // Other calls are not affected.
  EXPECT_TRUE(pool_->Ping().ok());
}

TEST_F(PoolOnSimulatedNode, CallBoundsApplyToCallsThatNameNone) {
  // A pool that serves one request: code that only takes the pool still ends
  // by the request's deadline, and by its canceller.
  auto cancel = std::make_shared<Canceller>();
  pool_->SetCallBounds(platform::Deadline::After(300ms), cancel);
  auto start = Clock::now();
  auto rows = pool_->Query("SELECT hang");
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(IsDeadlineExceeded(rows.error())) << rows.error().message();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 900ms);
  // A fired bound canceller fails the calls that follow.
  cancel->Cancel();
  pool_->SetCallBounds(platform::Deadline::None(), cancel);
  EXPECT_TRUE(IsCancelled(pool_->Ping()));
  EXPECT_EQ(pool_->OpenConnections(), 0);
}

TEST_F(PoolOnSimulatedNode, WaitForAFreeConnectionHonoursDeadlineAndCanceller) {
  auto held = pool_->Query("SELECT ok");
  ASSERT_TRUE(held.ok());
  auto start = Clock::now();
  auto second = pool_->Query("SELECT ok", platform::Deadline::After(200ms));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsDeadlineExceeded(second.error())) << second.error().message();
  EXPECT_GE(Clock::now() - start, 200ms);

  auto cancel = std::make_shared<Canceller>();
  std::thread canceller([cancel] {
    // The pool shows no sign of a caller waiting for a connection, so this
    // one fires after a while; fired early, it fails the Ping all the same.
    std::this_thread::sleep_for(100ms);
    cancel->Cancel();
  });
  EXPECT_TRUE(IsCancelled(pool_->Ping({}, cancel)));
  canceller.join();
  EXPECT_EQ(Drain(*held), 3);
  EXPECT_EQ(pool_->OpenConnections(), 1);
}

// The connection string's limits end a wait after the time written, once:
// the client library's own blocking read would retry and double it.
TEST_F(PoolOnSimulatedNode, ConnectionStringTimeoutsHoldAsWritten) {
  struct Case {
    const char* params;
    bool black_hole;
    const char* sql;
    const char* message;
  } cases[] = {
      {"?timeout=1s", true, "SELECT ok", "connect timeout after 1s while connecting to 127.0.0.1:"},
      {"?readTimeout=1s", true, "SELECT ok", "read timeout after 1s while connecting to 127.0.0.1:"},
      {"?readTimeout=1s", false, "SELECT hang", "read timeout after 1s while waiting for the result"},
      {"?readTimeout=1s", false, "SELECT stall", "read timeout after 1s while reading rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + std::string(" ") + c.sql);
    SetUp();
    if (c.black_hole) BecomeBlackHole();
    std::shared_ptr<Pool> pool = MustOpen(c.params);
    auto start = Clock::now();
    Error err;
    if (Result<Rows> rows = pool->Query(c.sql); !rows.ok()) {
      err = rows.error();
    } else {
      Drain(*rows);
      err = rows->Err();
    }
    auto took = Clock::now() - start;
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
    EXPECT_FALSE(IsDeadlineExceeded(err));
    EXPECT_FALSE(IsCancelled(err));
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1700ms);
    EXPECT_EQ(pool->OpenConnections(), 0);
    EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, 5s));
    pool.reset();
    pool_.reset();
    node_.reset();
  }
}

// Many callers on one pool, some hung, some stalled, some fine, half of them
// also given a canceller that fires midway: each ends by its deadline and
// every connection is accounted for afterwards.
TEST_F(PoolOnSimulatedNode, ConcurrentCallersEndByTheirDeadlineAndLeaveNothingOpen) {
  pool_->SetMaxOpenConns(0);
  pool_->SetMaxIdleConns(4);
  auto cancel = std::make_shared<Canceller>();
  const char* statements[] = {"SELECT hang", "SELECT stall", "SELECT ok", "SELECT dropped"};
  constexpr int kCallers = 20;
  std::vector<std::thread> callers;
  std::atomic<int> late{0};
  auto deadline = platform::Deadline::After(600ms);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::shared_ptr<Canceller> mine = i % 2 == 0 ? cancel : nullptr;
      auto rows = pool_->Query(statements[i % 4], deadline, mine);
      if (rows.ok()) Drain(*rows);
      // The kill of an abandoned statement may take its own second after
      // the deadline on a loaded machine; anything later is a wait the
      // deadline failed to end.
      if (Clock::now() - deadline.when() > 1500ms) ++late;
    });
  }
  // Midway through the deadline by design: the callers are then spread over
  // every kind of wait when the canceller fires.
  std::this_thread::sleep_for(300ms);
  cancel->Cancel();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_LE(pool_->OpenConnections(), 4);  // only idle ones remain
  pool_->Close();
  EXPECT_EQ(pool_->OpenConnections(), 0);
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, 5s));
}

// The kill is a courtesy: a node that takes no new connection costs the
// caller at most a second more and a warning, never a failure of its own.
TEST_F(PoolOnSimulatedNode, KillThatCannotReachTheNodeIsBoundedAndLogged) {
  auto deadline = platform::Deadline::After(300ms);
  std::thread swap([&] {
    EXPECT_TRUE(WaitUntil([&] { return ConnectionOf("SELECT stall") != 0; }, 10s));
    BecomeBlackHole();
  });
  ::testing::internal::CaptureStderr();
  Error err;
  if (auto rows = pool_->Query("SELECT stall", deadline); rows.ok()) {
    Drain(*rows);
    err = rows->Err();
  }
  auto after_deadline = Clock::now() - deadline.when();
  std::string log = ::testing::internal::GetCapturedStderr();
  swap.join();
  EXPECT_TRUE(IsDeadlineExceeded(err)) << err.message();
  EXPECT_GE(after_deadline, 1s);
  EXPECT_LT(after_deadline, 1700ms);
  EXPECT_NE(log.find("level=warn"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not stop the abandoned statement of connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("p:w@d"), std::string::npos) << "the password reached the log";
  EXPECT_EQ(pool_->OpenConnections(), 0);
  EXPECT_TRUE(node_->WaitForConnectionsOpenNow(0, 5s));
}

// A restarted node closed the idle connection: the next statement goes out
// again on a new one.
TEST_F(PoolOnSimulatedNode, NodeRestartBetweenTwoQueries) {
  ASSERT_TRUE(pool_->Ping().ok());
  ASSERT_TRUE(node_->Restart().ok());
  auto rows = pool_->Query("SELECT ok", platform::Deadline::After(5s));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(Drain(*rows), 3);
}

}  // namespace
}  // namespace platform::sql
