#include <gtest/gtest.h>

#include "platform/sql/dsn.h"
#include "platform/sql/tls.h"

namespace platform::sql {
namespace {

void ExpectSameConfig(const Config& a, const Config& b) {
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.password, b.password);
  EXPECT_EQ(a.net, b.net);
  EXPECT_EQ(a.addr, b.addr);
  EXPECT_EQ(a.dbname, b.dbname);
  EXPECT_EQ(a.tls_name, b.tls_name);
  EXPECT_EQ(a.timeout, b.timeout);
  EXPECT_EQ(a.read_timeout, b.read_timeout);
  EXPECT_EQ(a.write_timeout, b.write_timeout);
  EXPECT_EQ(a.charset, b.charset);
  EXPECT_EQ(a.collation, b.collation);
  EXPECT_EQ(a.allow_cleartext_passwords, b.allow_cleartext_passwords);
  EXPECT_EQ(a.server_pub_key, b.server_pub_key);
}

TEST(FormatDsn, ReadsBackToTheSameConfig) {
  RegisterTlsConfig("probe.client a&b=c/d", TlsConfig{"/nonexistent/ca.pem", "", ""});
  const char* dsns[] = {
      "/",
      "u@/db",
      ":only-a-password@tcp(h:1)/db",
      "u:p@s/s?w@tcp(h:1)/db",
      "u:pa(ss)@tcp(h:1)/d%20b%2F%3F",
      "u@x:p:w@tcp([fe80::1]:3307)/information_schema",
      "u:p@unix(/run/a (b)/my.sock)/db",
      "u:p@tcp(h:1)/db?tls=skip-verify&timeout=1m30s&readTimeout=250ms&writeTimeout=1us",
      ("u:p@tcp(h:1)/db?tls=true&charset=utf8mb4,latin1&collation=utf8mb4_bin&"
       "allowCleartextPasswords=1&parseTime=true&loc=Local"),
      "u:p@tcp(h:1)/db?tls=probe.client%20a%26b%3Dc%2Fd",
      "u:p@tcp(h:1)/db?serverPubKey=%2Fetc%2Ftarnix%2Fnode%20key.pem",
  };
  for (const char* dsn : dsns) {
    SCOPED_TRACE(dsn);
    Result<Config> first = ParseDsn(dsn);
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<std::string> text = FormatDsn(*first);
    ASSERT_TRUE(text.ok()) << text.error().message();
    Result<Config> again = ParseDsn(*text);
    ASSERT_TRUE(again.ok()) << *text << ": " << again.error().message();
    ExpectSameConfig(*first, *again);
  }
  DeregisterTlsConfig("probe.client a&b=c/d");
}

// Whatever the fields hold, the string either reads back as written or is
// refused: a field can never spill into another (a host into the user
// information, a user into the password).
TEST(FormatDsn, RefusesFieldsThatWouldReadBackDifferently) {
  struct Case {
    const char* what;
    const char* user;
    const char* net;
    const char* addr;
  } cases[] = {
      {"user with a colon", "a:b", "tcp", "h:1"},
      {"address with a slash", "u", "tcp", "h/x:1"},
      {"address with an at sign", "u", "tcp", "evil@h:1"},
      {"address with parentheses", "u", "tcp", "h)(x:1"},
      {"address without a port", "u", "tcp", "h"},
      {"bare IPv6 address", "u", "tcp", "::1:3306"},
      {"empty address", "u", "tcp", ""},
      {"port out of range", "u", "tcp", "h:65536"},
      {"socket with an at sign", "u", "unix", "/tmp/a@b"},
      {"empty socket", "u", "unix", ""},
      {"unknown network", "u", "pipe", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.user = c.user;
    cfg.password = "pw-Secret#1";
    cfg.net = c.net;
    cfg.addr = c.addr;
    Result<std::string> text = FormatDsn(cfg);
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error().message().find("pw-Secret"), std::string::npos);
    EXPECT_EQ(text.error().message().rfind("cannot write the connection string: ", 0), 0u);
  }
}

}  // namespace
}  // namespace platform::sql
