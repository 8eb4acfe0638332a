#include "platform/sql/dsn.h"

#include <gtest/gtest.h>

#include "platform/sql/tls.h"

namespace platform::sql {
namespace {

using std::chrono::milliseconds;

struct SplitCase {
  const char* dsn;
  const char* user;
  const char* password;
  const char* net;
  const char* addr;
  const char* dbname;
};

TEST(ParseDsn, SplitsAndDefaults) {
  const SplitCase cases[] = {
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"u:p@tcp(db1:3307)/information_schema", "u", "p", "tcp", "db1:3307", "information_schema"},
      {"u@/db", "u", "", "tcp", "127.0.0.1:3306", "db"},
      {"u:@tcp/db", "u", "", "tcp", "127.0.0.1:3306", "db"},
      {"u:p@tcp(db1)/db", "u", "p", "tcp", "db1:3306", "db"},
      {"u:p@tcp()/db", "u", "p", "tcp", "127.0.0.1:3306", "db"},
      {"u:p@(db1:1)/db", "u", "p", "tcp", "db1:1", "db"},
      {"u:p@tcp(:3307)/db", "u", "p", "tcp", "127.0.0.1:3307", "db"},
      {"u:p@unix/db", "u", "p", "unix", "/tmp/mysql.sock", "db"},
      {"u:p@unix(/run/my.sock)/db", "u", "p", "unix", "/run/my.sock", "db"},
      // The last "@" ends the user information, the first ":" ends the user,
      // the last "/" starts the database name: passwords need no escaping.
      {"u:p@s/s?w@tcp(h:1)/db", "u", "p@s/s?w", "tcp", "h:1", "db"},
      {"u:a:b:c@tcp(h:1)/db", "u", "a:b:c", "tcp", "h:1", "db"},
      {"u:pa(ss)@tcp(h:1)/db", "u", "pa(ss)", "tcp", "h:1", "db"},
      {"u:p@ss@/db", "u", "p@ss", "tcp", "127.0.0.1:3306", "db"},
      {"u:p/@unix(/a/b.sock)/db", "u", "p/", "unix", "/a/b.sock", "db"},
      // The first "?" after the database name begins the parameters.
      {"u:p?x@tcp(h:1)/db?timeout=1s", "u", "p?x", "tcp", "h:1", "db"},
      {"u:p@tcp(h:1)/d%20b", "u", "p", "tcp", "h:1", "d b"},
      // IPv6 literals keep (or get) their brackets; the port is added after them.
      {"u:p@tcp([::1])/db", "u", "p", "tcp", "[::1]:3306", "db"},
      {"u:p@tcp([::1]:3307)/db", "u", "p", "tcp", "[::1]:3307", "db"},
      {"u:p@tcp(fe80::1)/db", "u", "p", "tcp", "[fe80::1]:3306", "db"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Config> cfg = ParseDsn(c.dsn);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    EXPECT_EQ(cfg->addr, c.addr);
    EXPECT_EQ(cfg->dbname, c.dbname);
  }
}

TEST(ParseDsn, HostAndPort) {
  struct {
    const char* dsn;
    const char* host;
    unsigned port;
  } cases[] = {
      {"u@tcp(db1:3307)/", "db1", 3307},
      {"u@tcp(db1)/", "db1", 3306},
      {"u@tcp([::1]:4000)/", "::1", 4000},
      {"u@/", "127.0.0.1", 3306},
      {"u@unix(/x.sock)/", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Config> cfg = ParseDsn(c.dsn);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->host(), c.host);
    EXPECT_EQ(cfg->port(), c.port);
  }
}

TEST(ParseDsn, TlsValues) {
  RegisterTlsConfig("custom-test", TlsConfig{"/ca.pem", "", ""});
  struct {
    const char* value;
    const char* tls_name;
  } cases[] = {
      {"true", "true"},   {"TRUE", "true"},      {"1", "true"},
      {"false", ""},      {"False", ""},         {"0", ""},
      {"skip-verify", "skip-verify"},            {"preferred", "preferred"},
      {"custom-test", "custom-test"},            {"custom%2Dtest", "custom-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Config> cfg = ParseDsn(std::string("u:p@tcp(h:1)/db?tls=") + c.value);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->tls_name, c.tls_name);
  }
  EXPECT_EQ(ParseDsn("u@/db").value().tls_name, "");

  for (const char* unknown : {"custom", "yes", "Skip-Verify", ""}) {
    SCOPED_TRACE(unknown);
    Result<Config> cfg = ParseDsn(std::string("u:p@tcp(h:1)/db?tls=") + unknown);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), std::string("invalid value / unknown config name: ") + unknown);
  }

  // A deregistered name is unknown again.
  DeregisterTlsConfig("custom-test");
  EXPECT_FALSE(ParseDsn("u@/db?tls=custom-test").ok());
}

TEST(ParseDsn, Durations) {
  struct {
    const char* value;
    long long ms;
  } cases[] = {
      {"0", 0},        {"5s", 5000},      {"500ms", 500},       {"1m30s", 90000}, {"1h", 3600000},
      {"1.5s", 1500},  {"100us", 1},      {"1ns", 1},           {"2ms500us", 3},  {"0s", 0},
      {"+2s", 2000},   {".5s", 500},      {"1\xc2\xb5s", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string base = "u@tcp(h:1)/db?";
    Result<Config> cfg =
        ParseDsn(base + "timeout=" + c.value + "&readTimeout=" + c.value + "&writeTimeout=" + c.value);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->timeout, milliseconds(c.ms));
    EXPECT_EQ(cfg->read_timeout, milliseconds(c.ms));
    EXPECT_EQ(cfg->write_timeout, milliseconds(c.ms));
  }
  for (const char* bad : {"5", "", "s", "-1s", "5x", "1.s.", "1e3s", "99999999999999h"}) {
    SCOPED_TRACE(bad);
    Result<Config> cfg = ParseDsn(std::string("u@/db?readTimeout=") + bad);
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().message().find("readTimeout"), std::string::npos) << cfg.error().message();
  }
}

TEST(ParseDsn, OtherParameters) {
  Result<Config> cfg = ParseDsn(
      "u@/db?charset=utf8mb4,utf8&collation=utf8mb4_general_ci&allowCleartextPasswords=true"
      "&parseTime=true&loc=Europe%2FParis&interpolateParams=false&multiStatements=0"
      "&serverPubKey=%2Fetc%2Fnode.pem&&");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->server_pub_key, "/etc/node.pem");
  EXPECT_EQ(cfg->charset, "utf8mb4");
  EXPECT_EQ(cfg->collation, "utf8mb4_general_ci");
  EXPECT_TRUE(cfg->allow_cleartext_passwords);

  // Later values win; percent-decoding applies to every value.
  cfg = ParseDsn("u@/db?allowCleartextPasswords=1&allowCleartextPasswords=%30");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(cfg->allow_cleartext_passwords);

  struct {
    const char* params;
    const char* message;
  } errors[] = {
      {"foo=bar", "invalid DSN: unknown parameter \"foo\""},
      {"timeout", "invalid DSN: parameter without a value: \"timeout\""},
      {"parseTime=yes", "invalid DSN: invalid bool value for parameter parseTime: \"yes\""},
      {"charset=utf8;DROP", "invalid DSN: invalid charset for parameter charset: \"utf8;DROP\""},
      {"collation=a%20b", "invalid DSN: invalid collation for parameter collation: \"a b\""},
      {"loc=%zz", "invalid DSN: invalid escape in the value of \"loc\""},
      {"tls=%4", "invalid DSN: invalid escape in the value of \"tls\""},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.params);
    Result<Config> bad = ParseDsn(std::string("u:pw@tcp(h:1)/db?") + e.params);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), e.message);
  }
}

// A malformed string must say what is wrong without echoing the password.
TEST(ParseDsn, MalformedStringsNeverShowThePassword) {
  const std::string pw = "Sw0rdf1sh";
  const std::string cases[] = {
      "u:" + pw + "@tcp(h:1)",                       // no slash
      "u:" + pw + "@tcp(h:1/db",                     // address not closed
      "u:" + pw + "@tcp(h:1)/db?loc=Europe/Paris",   // unescaped "/" in a value
      "u:" + pw + "@tcp(h:1)x/db",                   // text between ")" and "/"
      "u:" + pw + "@udp(h:1)/db",                    // unknown protocol
      "u:" + pw + "@tcp(h:port)/db",                 // port not a number
      "u:" + pw + "@tcp(h:70000)/db",                // port out of range
      "u:" + pw + "@tcp([::1)/db",                   // IPv6 literal not closed
      "u:" + pw + "@tcp([::1]x)/db",                 // junk after the literal
      "u:" + pw + "@tcp(h:1)/d%zb",                  // bad escape in the database name
      "u:" + pw + "@tcp(h:1)/db?unknown=1",          // unknown parameter
      "u:" + pw + "@tcp(h:1)/db?tls=nope",           // unknown TLS name
      "u:" + pw + "@tcp(h:1)/db?timeout=forever",    // bad duration
      "u:" + pw + "@" + pw + "(h:1)/db",             // the password also where an error looks
  };
  for (const std::string& dsn : cases) {
    SCOPED_TRACE(dsn);
    Result<Config> cfg = ParseDsn(dsn);
    ASSERT_FALSE(cfg.ok());
    const std::string& msg = cfg.error().message();
    EXPECT_EQ(msg.find(pw), std::string::npos) << msg;
    bool tls_error = msg.rfind("invalid value / unknown config name: ", 0) == 0;
    EXPECT_TRUE(tls_error || msg.rfind("invalid DSN: ", 0) == 0) << msg;
  }
}

}  // namespace
}  // namespace platform::sql
