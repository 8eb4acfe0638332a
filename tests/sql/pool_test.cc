// Pool and Rows against a real server (one per test binary).
#include "platform/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/sql/tls.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/wait.h"

namespace platform::sql {
namespace {

using std::chrono::milliseconds;
using test_support::MariaDbEnvironment;
using test_support::MariaDbServer;
using test_support::WaitUntil;

MariaDbServer& Server() { return *MariaDbEnvironment::server(); }

std::shared_ptr<Pool> MustOpen(const std::string& dsn) {
  Result<std::shared_ptr<Pool>> pool = Pool::Open(dsn);
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return pool.ok() ? *pool : nullptr;
}

// Runs sql and returns the first column of its single row.
std::string QueryOne(Pool& pool, const std::string& sql) {
  Result<Rows> rows = pool.Query(sql);
  if (!rows.ok()) return "error: " + rows.error().message();
  if (!rows->Next()) return "no row: " + rows->Err().message();
  Result<std::string> v = rows->ReadText(0);
  return v.ok() ? *v : "error: " + v.error().message();
}

// How long the server may take to show what the pool did.
constexpr milliseconds kServerBound(10000);

TEST(Pool, OpenDoesNotConnectAndErrorsCarryDriverText) {
  const std::string secret = "NotTheRealPassw0rd";
  std::shared_ptr<Pool> pool = MustOpen("u:" + secret + "@tcp(127.0.0.1:1)/db");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->OpenConnections(), 0);
  Error err = pool->Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Can't connect to server on '127.0.0.1'"), std::string::npos) << err.message();
  EXPECT_EQ(pool->OpenConnections(), 0);

  pool = MustOpen(Server().Dsn(MariaDbServer::kUser, secret));
  err = pool->Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("Error 1045: Access denied for user 'tarnix'", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find(secret), std::string::npos);
  Result<Rows> rows = pool->Query("SELECT 1");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message().find(secret), std::string::npos);

  EXPECT_FALSE(Pool::Open("no slash").ok());
  Result<std::shared_ptr<Pool>> unknown = Pool::Open("u@/db?tls=nowhere");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "invalid value / unknown config name: nowhere");
}

TEST(Pool, TypedReads) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  Result<Rows> rows = pool->Query(
      "SELECT 'abc' AS s, NULL AS n, 12 AS i, -3 AS neg, '1.5' AS frac, 2147483648 AS over32, "
      "4294967296 AS over_u32, '1.5e3' AS sci, 'x1' AS junk, 18446744073709551615 AS max_u64, "
      "-9223372036854775808 AS min_i64, '' AS empty, 2147483647 AS max32, 4294967295 AS max_u32");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->ColumnCount(), 14u);
  EXPECT_EQ(rows->Columns()[0], "s");
  EXPECT_EQ(rows->Columns()[13], "max_u32");
  ASSERT_TRUE(rows->Next());

  EXPECT_EQ(rows->ReadText(0).value(), "abc");
  EXPECT_EQ(rows->Raw(0).value(), "abc");
  EXPECT_TRUE(rows->IsNull(1));
  EXPECT_FALSE(rows->Raw(1).has_value());
  EXPECT_FALSE(rows->IsNull(11));
  EXPECT_EQ(rows->ReadText(11).value(), "");

  EXPECT_EQ(rows->ReadInt32(2).value(), 12);
  EXPECT_EQ(rows->ReadUint32(2).value(), 12u);
  EXPECT_EQ(rows->ReadInt64(3).value(), -3);
  EXPECT_EQ(rows->ReadDouble(3).value(), -3.0);
  EXPECT_EQ(rows->ReadDouble(4).value(), 1.5);
  EXPECT_EQ(rows->ReadDouble(7).value(), 1500.0);
  EXPECT_EQ(rows->ReadInt64(5).value(), 2147483648);
  EXPECT_EQ(rows->ReadUint32(13).value(), 4294967295u);
  EXPECT_EQ(rows->ReadInt32(12).value(), 2147483647);
  EXPECT_EQ(rows->ReadUint64(9).value(), 18446744073709551615u);
  EXPECT_EQ(rows->ReadInt64(10).value(), INT64_MIN);

  // Each failure names the column by index and name and says why.
  struct {
    std::function<Error()> read;
    const char* message;
  } failures[] = {
      {[&] { return rows->ReadText(1).error(); },
       "Scan error on column index 1, name \"n\": converting NULL to string is unsupported"},
      {[&] { return rows->ReadInt32(1).error(); },
       "Scan error on column index 1, name \"n\": converting NULL to int32 is unsupported"},
      {[&] { return rows->ReadDouble(1).error(); },
       "Scan error on column index 1, name \"n\": converting NULL to float64 is unsupported"},
      {[&] { return rows->ReadInt32(8).error(); },
       "Scan error on column index 8, name \"junk\": converting \"x1\" to int32: invalid syntax"},
      {[&] { return rows->ReadDouble(8).error(); },
       "Scan error on column index 8, name \"junk\": converting \"x1\" to float64: invalid syntax"},
      {[&] { return rows->ReadInt64(11).error(); },
       "Scan error on column index 11, name \"empty\": converting \"\" to int64: invalid syntax"},
      {[&] { return rows->ReadInt64(4).error(); },
       "Scan error on column index 4, name \"frac\": converting \"1.5\" to int64: value has a fraction or exponent"},
      {[&] { return rows->ReadUint64(7).error(); },
       "Scan error on column index 7, name \"sci\": converting \"1.5e3\" to uint64: value has a fraction or "
       "exponent"},
      {[&] { return rows->ReadUint32(3).error(); },
       "Scan error on column index 3, name \"neg\": converting \"-3\" to uint32: negative value into an unsigned "
       "type"},
      {[&] { return rows->ReadUint64(3).error(); },
       "Scan error on column index 3, name \"neg\": converting \"-3\" to uint64: negative value into an unsigned "
       "type"},
      {[&] { return rows->ReadInt32(5).error(); },
       "Scan error on column index 5, name \"over32\": converting \"2147483648\" to int32: value out of range"},
      {[&] { return rows->ReadUint32(6).error(); },
       "Scan error on column index 6, name \"over_u32\": converting \"4294967296\" to uint32: value out of range"},
      {[&] { return rows->ReadInt64(9).error(); },
       "Scan error on column index 9, name \"max_u64\": converting \"18446744073709551615\" to int64: value out "
       "of range"},
  };
  for (const auto& f : failures) {
    Error err = f.read();
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message(), f.message);
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
}

TEST(Pool, ResultShapes) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);

  // No result set at all.
  Result<Rows> rows = pool->Query("DO 1");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->ColumnCount(), 0u);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());

  // Columns but no rows.
  rows = pool->Query("SELECT 1 AS a, 2 AS b FROM DUAL WHERE 1 = 0");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());

  // A statement the server refuses keeps the connection usable.
  rows = pool->Query("SELEKT 1");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message().rfind("Error 1064: You have an error in your SQL syntax", 0), 0u)
      << rows.error().message();
  EXPECT_EQ(pool->OpenConnections(), 1);

  // A long result streams through to the end; bytes pass unchanged.
  rows = pool->Query("SELECT seq, CONCAT('r', seq, '\t\xe2\x82\xac') FROM seq_1_to_50000");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  uint64_t count = 0, sum = 0;
  while (rows->Next()) {
    ++count;
    sum += rows->ReadUint64(0).value();
    if (count == 7) {
      EXPECT_EQ(rows->Raw(1).value(), "r7\t\xe2\x82\xac");
    }
  }
  EXPECT_TRUE(rows->Err().ok()) << rows->Err().message();
  EXPECT_EQ(count, 50000u);
  EXPECT_EQ(sum, 50000u * 50001u / 2);

  // Closing a half-read short result keeps the connection for the next query.
  std::string id = QueryOne(*pool, "SELECT CONNECTION_ID()");
  rows = pool->Query("SELECT seq FROM seq_1_to_500");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  rows->Close();
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(QueryOne(*pool, "SELECT CONNECTION_ID()"), id);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

TEST(Pool, ConnectionStringOptionsReachTheServer) {
  std::shared_ptr<Pool> pool =
      MustOpen(std::string(MariaDbServer::kUser) + ":" + MariaDbServer::kPassword + "@unix(" +
               Server().socket_path() + ")/" + MariaDbServer::kDatabase +
               "?charset=latin1&collation=latin1_bin&readTimeout=1s&timeout=2s");
  Result<Rows> rows = pool->Query("SELECT @@character_set_client, @@collation_connection, DATABASE()");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->ReadText(0).value(), "latin1");
  EXPECT_EQ(rows->ReadText(1).value(), "latin1_bin");
  EXPECT_EQ(rows->ReadText(2).value(), MariaDbServer::kDatabase);
  rows->Close();

  // A statement that outlasts the read timeout fails and takes its
  // connection with it.
  auto started = std::chrono::steady_clock::now();
  Result<Rows> slow = pool->Query("SELECT SLEEP(10)");
  EXPECT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(pool->OpenConnections(), 0);
}

// With one connection, a second query waits until the first result is closed.
TEST(Pool, OneConnectionQueuesQueries) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  pool->SetMaxIdleConns(1);

  Result<Rows> first = pool->Query("SELECT seq FROM seq_1_to_3");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->Next());

  std::atomic<bool> first_closed{false};
  std::atomic<bool> second_done{false};
  std::future<std::string> second = std::async(std::launch::async, [&] {
    std::string v = QueryOne(*pool, "SELECT 'second'");
    EXPECT_TRUE(first_closed.load()) << "the second query ran while the first held the connection";
    second_done = true;
    return v;
  });
  EXPECT_EQ(second.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(second_done.load());

  first_closed = true;
  first->Close();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "second");

  // Reading to the end releases the lease too, without Close.
  Result<Rows> third = pool->Query("SELECT 1");
  ASSERT_TRUE(third.ok());
  while (third->Next()) {
  }
  std::future<std::string> fourth = std::async(std::launch::async, [&] { return QueryOne(*pool, "SELECT 4"); });
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fourth.get(), "4");
  EXPECT_EQ(pool->OpenConnections(), 1);

  // Ping queues the same way.
  Result<Rows> held = pool->Query("SELECT 1");
  ASSERT_TRUE(held.ok());
  std::future<Error> ping = std::async(std::launch::async, [&] { return pool->Ping(); });
  EXPECT_EQ(ping.wait_for(milliseconds(200)), std::future_status::timeout);
  held = Rows();  // destruction releases the lease
  ASSERT_EQ(ping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ping.get().ok());
}

TEST(Pool, ConnectionsAreReplacedAfterTheirLifetime) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  std::string id1 = QueryOne(*pool, "SELECT CONNECTION_ID()");
  EXPECT_EQ(QueryOne(*pool, "SELECT CONNECTION_ID()"), id1);

  pool->SetConnMaxLifetime(milliseconds(150));
  // Age is what is tested: the connection has to outlive its lifetime.
  std::this_thread::sleep_for(milliseconds(300));
  std::string id2 = QueryOne(*pool, "SELECT CONNECTION_ID()");
  EXPECT_NE(id2, id1);
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_TRUE(WaitUntil([&] {
    auto rows = Server().QueryAll("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id1);
    return rows.ok() && rows->at(0).at(0) == "0";
  }, kServerBound)) << "the expired connection was not closed";
}

TEST(Pool, KilledConnectionEndsTheResultWithAnErrorAndIsDiscarded) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  std::string id = QueryOne(*pool, "SELECT CONNECTION_ID()");

  // Far more rows than fit into the socket buffers, so the server is still
  // sending when the connection is killed.
  Result<Rows> rows = pool->Query("SELECT seq FROM seq_1_to_100000000");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(Server().Exec("KILL " + id).ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rows->Next()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the result did not end after KILL";
  }
  Error err = rows->Err();
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.message().empty());
  EXPECT_EQ(pool->OpenConnections(), 0) << "a broken connection went back to the pool";

  std::string id2 = QueryOne(*pool, "SELECT CONNECTION_ID()");
  EXPECT_NE(id2, id);
  EXPECT_EQ(id2.find("error"), std::string::npos) << id2;
}

TEST(Pool, IdleConnectionClosedByTheServerIsReplaced) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "Ping" : "Query");
    std::string id = QueryOne(*pool, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(Server().Exec("KILL " + id).ok());
    ASSERT_TRUE(WaitUntil([&] {
      auto rows = Server().QueryAll("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
      return rows.ok() && rows->at(0).at(0) == "0";
    }, kServerBound));
    if (ping) {
      Error err = pool->Ping();
      EXPECT_TRUE(err.ok()) << err.message();
    }
    std::string id2 = QueryOne(*pool, "SELECT CONNECTION_ID()");
    EXPECT_NE(id2, id);
    EXPECT_EQ(id2.find("error"), std::string::npos) << id2;
    EXPECT_EQ(pool->OpenConnections(), 1);
  }
}

TEST(Pool, ClosingAHugeResultEarlyDoesNotReadItAll) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  Result<Rows> rows = pool->Query("SELECT seq FROM seq_1_to_1000000000");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  std::future<void> closed = std::async(std::launch::async, [&] { rows->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(pool->OpenConnections(), 0);
  EXPECT_EQ(QueryOne(*pool, "SELECT 'next'"), "next");
}

TEST(Pool, ResultThatEndsOnAServerErrorIsDistinguishable) {
  ASSERT_TRUE(Server()
                  .Exec("CREATE FUNCTION IF NOT EXISTS tarnix_test.fail_at(x BIGINT, n BIGINT) RETURNS BIGINT "
                        "DETERMINISTIC BEGIN IF x = n THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                        "'failed mid-result'; END IF; RETURN x; END")
                  .ok());
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn());
  pool->SetMaxOpenConns(1);
  Result<Rows> rows = pool->Query("SELECT tarnix_test.fail_at(seq, 5) AS v FROM seq_1_to_10");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  int count = 0;
  while (rows->Next()) ++count;
  EXPECT_EQ(count, 4);
  ASSERT_FALSE(rows->Err().ok());
  EXPECT_EQ(rows->Err().message(), "Error 1644: failed mid-result");
  // The server is still talking to us: the connection is kept.
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_EQ(QueryOne(*pool, "SELECT 'fine'"), "fine");
}

// A statement the server holds is abandoned at the deadline or the read
// timeout, and stopped on the server as well: nothing of it stays running.
TEST(Pool, HeldStatementIsStoppedOnTheServerWhenTheWaitEnds) {
  ASSERT_TRUE(Server().Exec("CREATE TABLE IF NOT EXISTS tarnix_test.locked (id INT)").ok());
  std::shared_ptr<Pool> holder = MustOpen(Server().UserDsn());
  holder->SetMaxOpenConns(1);
  Result<Rows> lock = holder->Query("LOCK TABLES tarnix_test.locked WRITE");
  ASSERT_TRUE(lock.ok()) << lock.error().message();

  struct Case {
    const char* params;
    const char* sql;
    bool deadline;        // else the read timeout ends it
    const char* message;  // for the read timeout
  } cases[] = {
      {"", "SELECT COUNT(*) FROM tarnix_test.locked", true, ""},
      {"", "SELECT seq, IF(seq = 3, SLEEP(60), 0) FROM seq_1_to_5", true, ""},
      {"readTimeout=1s", "SELECT SLEEP(60)", false, "read timeout after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn(c.params));
    platform::Deadline deadline = c.deadline ? platform::Deadline::After(milliseconds(1000)) : platform::Deadline();
    auto start = std::chrono::steady_clock::now();
    Error err;
    if (Result<Rows> rows = pool->Query(c.sql, deadline); !rows.ok()) {
      err = rows.error();
    } else {
      while (rows->Next()) {
      }
      err = rows->Err();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(IsDeadlineExceeded(err), c.deadline) << err.message();
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(1700));
    EXPECT_EQ(pool->OpenConnections(), 0);
    std::string still_running =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + std::string(c.sql) + "'";
    EXPECT_TRUE(WaitUntil([&] {
      auto rows = Server().QueryAll(still_running);
      return rows.ok() && rows->at(0).at(0) == "0";
    }, milliseconds(2000))) << "the statement still runs on the server";
  }
  Result<Rows> unlock = holder->Query("UNLOCK TABLES");
  EXPECT_TRUE(unlock.ok()) << unlock.error().message();
  EXPECT_TRUE(WaitUntil([&] {
    auto n = Server().CountConnections(MariaDbServer::kUser);
    return n.ok() && *n == 1;  // the holder's
  }, kServerBound));
}

TEST(Pool, IdleLimitAndCloseReleaseEveryConnection) {
  const std::string user = "tarnix_counted";
  ASSERT_TRUE(Server().Exec("CREATE USER IF NOT EXISTS '" + user + "'@'%' IDENTIFIED BY 'counted-pw'").ok());
  ASSERT_TRUE(Server().Exec("GRANT SELECT ON *.* TO '" + user + "'@'%'").ok());
  auto server_count = [&] { return Server().CountConnections(user).value(); };

  std::shared_ptr<Pool> pool = MustOpen(Server().Dsn(user, "counted-pw"));
  pool->SetMaxIdleConns(1);
  std::vector<Rows> held;
  for (int i = 0; i < 3; ++i) {
    Result<Rows> rows = pool->Query("SELECT 1");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    held.push_back(std::move(rows).value());
  }
  EXPECT_EQ(pool->OpenConnections(), 3);
  EXPECT_TRUE(WaitUntil([&] { return server_count() == 3; }, kServerBound));

  held.pop_back();  // kept idle
  held.pop_back();  // above the idle limit: closed
  EXPECT_EQ(pool->OpenConnections(), 2);
  EXPECT_TRUE(WaitUntil([&] { return server_count() == 2; }, kServerBound));

  pool->Close();  // the idle one goes now, the leased one when released
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_TRUE(WaitUntil([&] { return server_count() == 1; }, kServerBound));
  Result<Rows> after = pool->Query("SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "sql: database is closed");
  EXPECT_FALSE(pool->Ping().ok());

  held.clear();
  EXPECT_EQ(pool->OpenConnections(), 0);
  EXPECT_TRUE(WaitUntil([&] { return server_count() == 0; }, kServerBound)) << server_count();
}

// ---------------------------------------------------------------- TLS

std::string SessionCipher(Pool& pool) {
  Result<Rows> rows = pool.Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  if (!rows.ok()) return "error: " + rows.error().message();
  if (!rows->Next()) return "no row";
  return rows->ReadText(1).value();
}

class PoolTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const test_support::TestCerts& c = MariaDbEnvironment::certs();
    RegisterTlsConfig("test-ca", {c.ca_file, "", ""});
    RegisterTlsConfig("test-ca-client", {c.ca_file, c.client_cert_file, c.client_key_file});
    RegisterTlsConfig("other-ca", {c.other_ca_file, "", ""});
  }
  void TearDown() override {
    DeregisterTlsConfig("test-ca");
    DeregisterTlsConfig("test-ca-client");
    DeregisterTlsConfig("other-ca");
  }
};

TEST_F(PoolTls, VerifiedAgainstTheRegisteredCa) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::shared_ptr<Pool> pool =
        MustOpen(Server().Dsn(MariaDbServer::kUser, MariaDbServer::kPassword, "tls=test-ca", host));
    std::string cipher = SessionCipher(*pool);
    EXPECT_FALSE(cipher.empty());
    EXPECT_EQ(cipher.find("error"), std::string::npos) << cipher;
  }
}

TEST_F(PoolTls, RefusedWhenTheServerCannotBeVerified) {
  struct {
    const char* params;
    const char* host;
  } cases[] = {
      {"tls=other-ca", "127.0.0.1"},  // signed by a CA we do not trust
      {"tls=true", "127.0.0.1"},      // the test CA is not among the system's roots
      {"tls=test-ca", "127.0.0.2"},   // trusted CA, but the certificate names another host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.params) + " " + c.host);
    std::shared_ptr<Pool> pool =
        MustOpen(Server().Dsn(MariaDbServer::kUser, MariaDbServer::kPassword, c.params, c.host));
    Error err = pool->Ping();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(pool->OpenConnections(), 0);
    EXPECT_EQ(err.message().find(MariaDbServer::kPassword), std::string::npos);
  }
}

// "true" trusts the roots the TLS library trusts by default, which the
// SSL_CERT_FILE variable points elsewhere for this process.
TEST_F(PoolTls, TrueVerifiesAgainstTheDefaultRoots) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved != nullptr ? saved : "";
  setenv("SSL_CERT_FILE", MariaDbEnvironment::certs().ca_file.c_str(), 1);
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn("tls=true"));
  Error ok = pool->Ping();
  std::shared_ptr<Pool> wrong_host =
      MustOpen(Server().Dsn(MariaDbServer::kUser, MariaDbServer::kPassword, "tls=true", "127.0.0.2"));
  Error refused = wrong_host->Ping();
  if (saved != nullptr) {
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_FALSE(refused.ok()) << "the host name was not checked";
}

TEST_F(PoolTls, SkipVerifyAndPreferredEncryptWithoutVerifyingAndFalseDoesNot) {
  std::shared_ptr<Pool> skip =
      MustOpen(Server().Dsn(MariaDbServer::kUser, MariaDbServer::kPassword, "tls=skip-verify", "127.0.0.2"));
  std::string cipher = SessionCipher(*skip);
  EXPECT_FALSE(cipher.empty());
  EXPECT_EQ(cipher.find("error"), std::string::npos) << cipher;

  std::shared_ptr<Pool> preferred =
      MustOpen(Server().Dsn(MariaDbServer::kUser, MariaDbServer::kPassword, "tls=preferred", "127.0.0.2"));
  cipher = SessionCipher(*preferred);
  EXPECT_FALSE(cipher.empty());
  EXPECT_EQ(cipher.find("error"), std::string::npos) << cipher;

  std::shared_ptr<Pool> plain = MustOpen(Server().UserDsn("tls=false"));
  EXPECT_EQ(SessionCipher(*plain), "");
}

TEST_F(PoolTls, ClientCertificateForAnX509User) {
  std::shared_ptr<Pool> without =
      MustOpen(Server().Dsn(MariaDbServer::kX509User, MariaDbServer::kPassword, "tls=test-ca"));
  Error err = without->Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("Error 1045: Access denied", 0), 0u) << err.message();

  std::shared_ptr<Pool> with =
      MustOpen(Server().Dsn(MariaDbServer::kX509User, MariaDbServer::kPassword, "tls=test-ca-client"));
  EXPECT_TRUE(with->Ping().ok());
  EXPECT_EQ(QueryOne(*with, "SELECT CURRENT_USER()"), std::string(MariaDbServer::kX509User) + "@%");
}

TEST_F(PoolTls, ConfigurationIsLookedUpAtConnectTime) {
  std::shared_ptr<Pool> pool = MustOpen(Server().UserDsn("tls=other-ca"));
  RegisterTlsConfig("other-ca", {MariaDbEnvironment::certs().ca_file, "", ""});  // replaced
  EXPECT_TRUE(pool->Ping().ok());

  pool = MustOpen(Server().UserDsn("tls=test-ca"));
  DeregisterTlsConfig("test-ca");
  Error err = pool->Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "invalid value / unknown config name: test-ca");
}

}  // namespace
}  // namespace platform::sql

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test_support::MariaDbEnvironment(/*tls=*/true));
  return RUN_ALL_TESTS();
}
