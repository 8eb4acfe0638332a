#include "simnode/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "simnode/wire.h"
#include "tests/simnode/test_client.h"
#include "tests/support/wait.h"

namespace simnode {
namespace {

using simnode_test::Connect;
using simnode_test::Mysql;
using test_support::WaitUntil;
using namespace std::chrono_literals;

constexpr char kUser[] = "app";
constexpr char kPassword[] = "s3cret pass";

// A scenario with one rule per behaviour the tests look at.
Scenario TestScenario() {
  Scenario s(kUser, kPassword);
  s.AddExact("SELECT id, name, score FROM t",
             Response::ResultSet({{"id", ColumnType::kLongLong}, {"name", ColumnType::kVarString},
                                  {"score", ColumnType::kDouble}},
                                 {{"1", "one", "1.5"}, {"2", std::nullopt, std::nullopt}}));
  (void)s.AddPattern(R"((?i)select name from t where id = \d+)",
                     Response::ResultSet({{"name"}}, {{"by pattern"}}));
  s.AddExact("SELECT name FROM t WHERE id = 1", Response::ResultSet({{"name"}}, {{"shadowed"}}));
  s.AddExact("SELECT big", Response::ResultSet({{"v"}, {"w"}},
                                               {{std::string(300, 'a'), std::string(70000, 'b')}}));
  s.AddExact("SELECT empty", Response::ResultSet({{"v"}}, {}));
  s.AddExact("SELECT * FROM missing", Response::Error(1146, "42S02", "Table 'db.missing' doesn't exist"));
  s.AddExact("DELETE FROM t", Response::Ok(3));

  Response cut = Response::ResultSet({{"id"}}, {{"1"}, {"2"}, {"3"}, {"4"}});
  cut.error_after_rows = 2;
  cut.cut_short_error = ServerError{1317, "70100", "Query execution was interrupted"};
  s.AddExact("SELECT cut", cut);

  Response dropped = Response::ResultSet({{"id"}}, {{"1"}, {"2"}, {"3"}});
  dropped.drop_after_rows = 1;
  s.AddExact("SELECT dropped", dropped);

  Response slow = Response::ResultSet({{"x"}}, {{"late"}});
  slow.delay_ms = 300;
  s.AddExact("SELECT slow", slow);

  Response very_slow = Response::Ok();
  very_slow.delay_ms = 60000;
  s.AddExact("SELECT very slow", very_slow);

  s.AddExact("SELECT mark", std::vector<Response>{Response::ResultSet({{"m"}}, {{"10"}}),
                                                  Response::ResultSet({{"m"}}, {{"20"}})});

  Response hang = Response::ResultSet({{"x"}}, {{"never"}});
  hang.hang = true;
  s.AddExact("SELECT hang", hang);
  Response stall = Response::ResultSet({{"id"}}, {{"1"}, {"2"}, {"3"}});
  stall.stall_after_rows = 2;
  s.AddExact("SELECT stall", stall);
  Response pause = stall;
  pause.stall_ms = 200;
  s.AddExact("SELECT pause", pause);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(TestScenario());
    platform::Error e = server_->Start();
    ASSERT_TRUE(e.ok()) << e.message();
  }

  Mysql Login() {
    auto r = Connect(server_->port(), kUser, kPassword);
    EXPECT_TRUE(r.conn) << r.error;
    return std::move(r.conn);
  }

  // The first column of every row of a streamed result, "NULL" for NULL;
  // the error code that ended the stream lands in *error (0 when none).
  static std::vector<std::string> Column0(MYSQL* m, const char* sql, unsigned int* error) {
    std::vector<std::string> values;
    *error = 0;
    if (mysql_query(m, sql) != 0) {
      *error = mysql_errno(m);
      return values;
    }
    MYSQL_RES* res = mysql_use_result(m);
    if (res == nullptr) {
      *error = mysql_errno(m);
      return values;
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) values.push_back(row[0] ? row[0] : "NULL");
    *error = mysql_errno(m);
    mysql_free_result(res);
    return values;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, Authentication) {
  struct Case {
    std::string user, password;
    unsigned int want_code;
    std::string want_error;
  } cases[] = {
      {kUser, kPassword, 0, ""},
      {kUser, "wrong", 1045, "Access denied for user 'app'@'127.0.0.1' (using password: YES)"},
      {"other", kPassword, 1045, "Access denied for user 'other'@'127.0.0.1' (using password: YES)"},
      {kUser, "", 1045, "Access denied for user 'app'@'127.0.0.1' (using password: NO)"},
  };
  for (const Case& c : cases) {
    auto r = Connect(server_->port(), c.user, c.password);
    EXPECT_EQ(r.error_code, c.want_code) << c.user << "/" << c.password;
    EXPECT_EQ(r.error, c.want_error);
    EXPECT_EQ(r.error.find(kPassword), std::string::npos);
  }
}

TEST_F(ServerTest, EmptyPasswordAccount) {
  server_->SetScenario(Scenario("nopass", ""));
  EXPECT_TRUE(Connect(server_->port(), "nopass", "").conn);
  EXPECT_EQ(Connect(server_->port(), "nopass", "x").error_code, 1045u);
}

TEST_F(ServerTest, ClientAskingForAnotherPluginIsSwitchedToNativePassword) {
  auto with_plugin = [](MYSQL* m) { mysql_options(m, MYSQL_DEFAULT_AUTH, "caching_sha2_password"); };
  auto ok = Connect(server_->port(), kUser, kPassword, with_plugin);
  ASSERT_TRUE(ok.conn) << ok.error;
  EXPECT_EQ(mysql_query(ok.conn.get(), "DELETE FROM t"), 0);
  EXPECT_EQ(Connect(server_->port(), kUser, "wrong", with_plugin).error_code, 1045u);
}

TEST_F(ServerTest, ResultSetValuesTypesAndNulls) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  ASSERT_EQ(mysql_query(m.get(), "SELECT id, name, score FROM t"), 0) << mysql_error(m.get());
  MYSQL_RES* res = mysql_store_result(m.get());
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(mysql_num_fields(res), 3u);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  EXPECT_STREQ(fields[0].name, "id");
  EXPECT_EQ(fields[0].type, MYSQL_TYPE_LONGLONG);
  EXPECT_STREQ(fields[1].name, "name");
  EXPECT_EQ(fields[1].type, MYSQL_TYPE_VAR_STRING);
  EXPECT_EQ(fields[2].type, MYSQL_TYPE_DOUBLE);
  ASSERT_EQ(mysql_num_rows(res), 2u);
  MYSQL_ROW row = mysql_fetch_row(res);
  EXPECT_STREQ(row[0], "1");
  EXPECT_STREQ(row[1], "one");
  EXPECT_STREQ(row[2], "1.5");
  row = mysql_fetch_row(res);
  EXPECT_STREQ(row[0], "2");
  EXPECT_EQ(row[1], nullptr);
  EXPECT_EQ(row[2], nullptr);
  mysql_free_result(res);

  // Values long enough to need the 2- and 3-byte length prefixes.
  ASSERT_EQ(mysql_query(m.get(), "SELECT big"), 0);
  res = mysql_store_result(m.get());
  ASSERT_NE(res, nullptr);
  row = mysql_fetch_row(res);
  unsigned long* lengths = mysql_fetch_lengths(res);
  EXPECT_EQ(lengths[0], 300u);
  EXPECT_EQ(lengths[1], 70000u);
  EXPECT_EQ(std::string(row[1], lengths[1]), std::string(70000, 'b'));
  mysql_free_result(res);

  ASSERT_EQ(mysql_query(m.get(), "SELECT empty"), 0);
  res = mysql_store_result(m.get());
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(mysql_num_rows(res), 0u);
  mysql_free_result(res);
}

TEST_F(ServerTest, StatementMatching) {
  Scenario s = TestScenario();
  s.AddExact("SET NAMES latin1", Response::Error(1115, "42000", "Unknown character set"));
  server_->SetScenario(std::move(s));
  Mysql m = Login();
  ASSERT_TRUE(m);
  struct Case {
    const char* sql;
    const char* want_value;  // first column of the first row, or null
    unsigned int want_error;
  } cases[] = {
      {"  SELECT\n\tid,  name,\r\n score   FROM t ", "1", 0},
      {"select name from t where id = 17", "by pattern", 0},
      {"SELECT name FROM t WHERE id = 1", "by pattern", 0},  // the earlier pattern wins
      {"select name from t where id = 17 limit 1", nullptr, 1064},
      {"SELECT ID, NAME, SCORE FROM T", nullptr, 1064},
      {"SET NAMES utf8mb4", nullptr, 0},
      {"set   session wait_timeout = 10", nullptr, 0},
      {"SET NAMES latin1", nullptr, 1115},  // a rule overrides the SET default
      {"SETTLE accounts", nullptr, 1064},
  };
  for (const Case& c : cases) {
    unsigned int error;
    std::vector<std::string> values = Column0(m.get(), c.sql, &error);
    EXPECT_EQ(error, c.want_error) << c.sql;
    if (c.want_value) {
      ASSERT_FALSE(values.empty()) << c.sql;
      EXPECT_EQ(values[0], c.want_value) << c.sql;
    }
  }
}

TEST_F(ServerTest, OkAndErrorPackets) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  ASSERT_EQ(mysql_query(m.get(), "DELETE FROM t"), 0);
  EXPECT_EQ(mysql_affected_rows(m.get()), 3u);

  EXPECT_NE(mysql_query(m.get(), "SELECT * FROM missing"), 0);
  EXPECT_EQ(mysql_errno(m.get()), 1146u);
  EXPECT_STREQ(mysql_sqlstate(m.get()), "42S02");
  EXPECT_STREQ(mysql_error(m.get()), "Table 'db.missing' doesn't exist");

  EXPECT_NE(mysql_query(m.get(), "SELECT   nothing\n"), 0);
  EXPECT_EQ(mysql_errno(m.get()), 1064u);
  EXPECT_STREQ(mysql_sqlstate(m.get()), "42000");
  EXPECT_STREQ(mysql_error(m.get()), "no scenario rule matches the statement: SELECT nothing");

  Scenario custom = TestScenario();
  custom.SetDefaultError(ServerError{1105, "HY000", "unsupported"});
  server_->SetScenario(std::move(custom));
  EXPECT_NE(mysql_query(m.get(), "SELECT nothing"), 0);
  EXPECT_EQ(mysql_errno(m.get()), 1105u);
  EXPECT_STREQ(mysql_error(m.get()), "unsupported");

  // The connection stays usable after errors; ping, init-db and connect-with-db answer OK.
  EXPECT_EQ(mysql_ping(m.get()), 0);
  EXPECT_EQ(mysql_select_db(m.get(), "information_schema"), 0);
  EXPECT_TRUE(Connect(server_->port(), kUser, kPassword, {}, "information_schema").conn);
}

TEST_F(ServerTest, ErrorAfterRowsEndsStreamWithThatError) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  unsigned int error;
  EXPECT_EQ(Column0(m.get(), "SELECT cut", &error), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(error, 1317u);
  EXPECT_STREQ(mysql_sqlstate(m.get()), "70100");
  // The protocol is back in step: the next statement is answered normally.
  EXPECT_EQ(Column0(m.get(), "SELECT id, name, score FROM t", &error), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(error, 0u);
}

TEST_F(ServerTest, DropAfterRowsClosesTheConnection) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  unsigned int error;
  EXPECT_EQ(Column0(m.get(), "SELECT dropped", &error), (std::vector<std::string>{"1"}));
  EXPECT_EQ(error, 2013u);  // lost connection during query
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(0, 10s));
}

TEST_F(ServerTest, DelayHoldsTheAnswer) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  auto start = std::chrono::steady_clock::now();
  unsigned int error;
  EXPECT_EQ(Column0(m.get(), "SELECT slow", &error), (std::vector<std::string>{"late"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(ServerTest, SequenceAdvancesPerExecutionAndRestartsWithNewScenario) {
  Mysql a = Login();
  Mysql b = Login();
  ASSERT_TRUE(a && b);
  unsigned int error;
  // Executions count across connections.
  EXPECT_EQ(Column0(a.get(), "SELECT mark", &error), (std::vector<std::string>{"10"}));
  EXPECT_EQ(Column0(b.get(), "SELECT mark", &error), (std::vector<std::string>{"20"}));
  EXPECT_EQ(Column0(a.get(), "SELECT mark", &error), (std::vector<std::string>{"20"}));
  server_->SetScenario(TestScenario());
  EXPECT_EQ(Column0(a.get(), "SELECT mark", &error), (std::vector<std::string>{"10"}));
}

TEST_F(ServerTest, RecordsStatementsWithTheirConnection) {
  Mysql a = Login();
  Mysql b = Login();
  ASSERT_TRUE(a && b);
  mysql_query(a.get(), "DELETE FROM t");
  mysql_query(b.get(), "SELECT  *  FROM missing");
  mysql_query(a.get(), "SET NAMES utf8mb4");
  std::vector<Statement> log = server_->Statements();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].text, "DELETE FROM t");
  EXPECT_EQ(log[1].text, "SELECT  *  FROM missing");  // recorded as sent, unfolded
  EXPECT_EQ(log[2].text, "SET NAMES utf8mb4");
  EXPECT_EQ(log[0].connection_id, log[2].connection_id);
  EXPECT_NE(log[0].connection_id, log[1].connection_id);
  EXPECT_EQ(log[0].connection_id, mysql_thread_id(a.get()));

  server_->ClearLog();
  EXPECT_TRUE(server_->Statements().empty());
  EXPECT_EQ(server_->ConnectionsOpened(), 0u);
  EXPECT_EQ(server_->MaxConnectionsOpenAtOnce(), 2);
}

TEST_F(ServerTest, ConnectionCountsFollowClients) {
  std::vector<Mysql> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Login());
  EXPECT_EQ(server_->ConnectionsOpenNow(), 3);
  clients.pop_back();
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(2, 10s));
  clients.push_back(Login());
  // A refused login counts as well, while it lasts.
  EXPECT_FALSE(Connect(server_->port(), kUser, "wrong").conn);
  clients.clear();
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(0, 10s));
  EXPECT_EQ(server_->ConnectionsOpened(), 5u);
  EXPECT_EQ(server_->MaxConnectionsOpenAtOnce(), 4);
}

TEST_F(ServerTest, StopEndsConnectionsEvenMidDelay) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  auto query = std::async(std::launch::async, [&] { return mysql_query(m.get(), "SELECT very slow"); });
  EXPECT_TRUE(WaitUntil([&] { return !server_->Statements().empty(); }, 10s));
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(query.get(), 0);
  EXPECT_EQ(server_->ConnectionsOpenNow(), 0);
}

TEST_F(ServerTest, CommandLineClient) {
  auto ok = simnode_test::RunCli(server_->port(), kUser, kPassword, "SELECT id, name, score FROM t");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(ok.output, "1\tone\t1.5\n2\tNULL\tNULL\n");

  auto error = simnode_test::RunCli(server_->port(), kUser, kPassword, "SELECT * FROM missing");
  EXPECT_NE(error.exit_code, 0);
  EXPECT_NE(error.output.find("ERROR 1146 (42S02)"), std::string::npos) << error.output;

  auto denied = simnode_test::RunCli(server_->port(), kUser, "wrong", "SELECT 1");
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_NE(denied.output.find("ERROR 1045 (28000)"), std::string::npos) << denied.output;
}

TEST_F(ServerTest, StallAfterRowsResumesAfterItsTime) {
  Mysql m = Login();
  ASSERT_TRUE(m);
  auto start = std::chrono::steady_clock::now();
  unsigned int error;
  EXPECT_EQ(Column0(m.get(), "SELECT pause", &error), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(error, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// A statement that never ends on its own, ended from a second session the
// way a client stops it on a real server.
TEST_F(ServerTest, KillEndsAHungOrStalledStatement) {
  struct Case {
    const char* sql;
    const char* kill;  // followed by the victim's id
    std::vector<std::string> rows;
    unsigned int error;
    bool victim_usable_after;
  } cases[] = {
      {"SELECT hang", "KILL QUERY ", {}, 1317, true},
      {"SELECT stall", "kill  query ", {"1", "2"}, 1317, true},
      {"SELECT very slow", "KILL QUERY ", {}, 1317, true},
      {"SELECT hang", "KILL ", {}, 2013, false},
      {"SELECT stall", "KILL CONNECTION ", {"1", "2"}, 2013, false},
  };
  Mysql killer = Login();
  ASSERT_TRUE(killer);
  for (const Case& c : cases) {
    Mysql victim = Login();
    ASSERT_TRUE(victim);
    server_->ClearLog();
    unsigned int error = 0;
    auto result = std::async(std::launch::async, [&] { return Column0(victim.get(), c.sql, &error); });
    EXPECT_TRUE(WaitUntil([&] { return !server_->Statements().empty(); }, 10s)) << c.sql;
    // A kill is seen from the moment the statement is logged, but a stalled
    // result's rows must be out before KILL CONNECTION shuts the socket, and
    // the node shows nothing of a statement in its pause.
    std::this_thread::sleep_for(50ms);
    std::string kill = c.kill + std::to_string(mysql_thread_id(victim.get()));
    EXPECT_EQ(mysql_query(killer.get(), kill.c_str()), 0) << kill << ": " << mysql_error(killer.get());
    EXPECT_EQ(result.get(), c.rows) << c.sql << " / " << kill;
    EXPECT_EQ(error, c.error) << c.sql << " / " << kill;
    unsigned int after = 0;
    Column0(victim.get(), "SELECT empty", &after);
    EXPECT_EQ(after == 0, c.victim_usable_after) << c.sql << " / " << kill << ": " << after;
  }
  EXPECT_NE(mysql_query(killer.get(), "KILL QUERY 999999"), 0);
  EXPECT_EQ(mysql_errno(killer.get()), 1094u);
}

TEST_F(ServerTest, ClientLeavingAHungStatementEndsItsConnection) {
  {
    Mysql m = Login();
    ASSERT_TRUE(m);
    mysql_send_query(m.get(), "SELECT hang", 11);
    EXPECT_TRUE(WaitUntil([&] { return !server_->Statements().empty(); }, 10s));
  }
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(0, 10s));
}

TEST_F(ServerTest, BlackHoleAcceptsAndNeverSpeaks) {
  Scenario hole = TestScenario();
  hole.SetBlackHole(true);
  server_->SetScenario(std::move(hole));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(1, 10s));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the node sent something";
  close(fd);
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(0, 10s));
}

TEST_F(ServerTest, RestartDropsConnectionsAndListensOnTheSamePort) {
  Mysql before = Login();
  ASSERT_TRUE(before);
  uint16_t port = server_->port();
  platform::Error e = server_->Restart();
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(server_->ConnectionsOpenNow(), 0);
  EXPECT_NE(mysql_query(before.get(), "SELECT empty"), 0);
  Mysql after = Login();
  ASSERT_TRUE(after);
  unsigned int error;
  EXPECT_EQ(Column0(after.get(), "SELECT slow", &error), (std::vector<std::string>{"late"}));
}

TEST(ServerStartTest, PortInUseIsAnError) {
  Server first(Scenario{});
  ASSERT_TRUE(first.Start().ok());
  ServerOptions options;
  options.port = first.port();
  Server second(Scenario{}, options);
  platform::Error e = second.Start();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << e.message();
}

// Connector/C never asks for DEPRECATE_EOF, so this client speaks the protocol
// by hand to see the OK-terminated form of result sets.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    stream_ = std::make_unique<wire::PacketStream>(fd_);
  }
  ~RawClient() {
    stream_.reset();
    close(fd_);
  }

  // Logs in asking for `flags`; returns the first byte of the server's answer.
  int Login(uint32_t flags, const std::string& user, const std::string& password) {
    std::string greeting;
    if (!connected_ || !stream_->Read(&greeting).ok()) return -1;
    wire::Reader r(greeting);
    std::string version, part1, filler, part2;
    uint64_t ignored;
    r.Int(1, &ignored);
    r.NulString(&version);
    r.Int(4, &ignored);
    r.Bytes(8, &part1);
    r.Bytes(1 + 2 + 1 + 2 + 2 + 1 + 10, &filler);
    r.Bytes(12, &part2);
    std::string token = wire::NativePasswordToken(password, part1 + part2);

    std::string response;
    wire::AppendInt(&response, flags, 4);
    wire::AppendInt(&response, 1 << 24, 4);
    response.push_back(static_cast<char>(wire::kCharsetUtf8mb4));
    response.append(23, '\0');
    response += user;
    response.push_back('\0');
    response.push_back(static_cast<char>(token.size()));
    response += token;
    response += "mysql_native_password";
    response.push_back('\0');
    stream_->Write(response);
    std::string answer;
    if (!stream_->Flush().ok() || !stream_->Read(&answer).ok() || answer.empty()) return -1;
    return static_cast<unsigned char>(answer[0]);
  }

  // Sends a query and returns the first byte of every packet of the answer
  // until a terminator (OK/EOF after the rows, or ERR).
  std::vector<int> Query(const std::string& sql) {
    stream_->ResetSequence();
    stream_->Write(std::string(1, '\x03') + sql);
    std::vector<int> heads;
    if (!stream_->Flush().ok()) return heads;
    int eofs_expected = 0;
    std::string packet;
    while (stream_->Read(&packet).ok() && !packet.empty()) {
      int head = static_cast<unsigned char>(packet[0]);
      heads.push_back(head);
      if (head == 0xff || (heads.size() == 1 && head == 0x00)) break;
      if (head == 0xfe && packet.size() < 0xffffff && ++eofs_expected == eof_count_) break;
    }
    return heads;
  }
  // How many 0xFE packets a result set has: 1 with DEPRECATE_EOF, else 2.
  void set_eof_count(int n) { eof_count_ = n; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int eof_count_ = 1;
  std::unique_ptr<wire::PacketStream> stream_;
};

TEST_F(ServerTest, ResultSetTerminatorFollowsNegotiatedEofMode) {
  constexpr uint32_t kBase = wire::kClientProtocol41 | wire::kClientSecureConnection | wire::kClientPluginAuth;
  struct Case {
    uint32_t flags;
    int eof_count;
    std::vector<int> want_rows;  // heads for SELECT id, name, score FROM t
    std::vector<int> want_cut;   // heads for SELECT cut
  } cases[] = {
      // column count, 3 column definitions ("def" starts with its length 3), rows, OK-form terminator
      {kBase | wire::kClientDeprecateEof, 1, {3, 3, 3, 3, 1, 1, 0xfe}, {1, 3, 1, 1, 0xff}},
      // the same with an EOF packet after the column definitions
      {kBase, 2, {3, 3, 3, 3, 0xfe, 1, 1, 0xfe}, {1, 3, 0xfe, 1, 1, 0xff}},
  };
  for (const Case& c : cases) {
    RawClient client(server_->port());
    ASSERT_EQ(client.Login(c.flags, kUser, kPassword), 0x00);
    client.set_eof_count(c.eof_count);
    EXPECT_EQ(client.Query("SELECT id, name, score FROM t"), c.want_rows);
    EXPECT_EQ(client.Query("SELECT cut"), c.want_cut);
    EXPECT_EQ(client.Query("DELETE FROM t"), std::vector<int>{0x00});
  }
  RawClient wrong(server_->port());
  EXPECT_EQ(wrong.Login(kBase, kUser, "nope"), 0xff);
}

}  // namespace
}  // namespace simnode
