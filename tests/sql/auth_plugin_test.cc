// The password never leaves in clear text: a node that asks the client to
// switch to a plugin sending it as it is gets a refused login instead, unless
// the connection string allows that plugin over a channel nobody can read.
#include <gtest/gtest.h>

#include "platform/sql/pool.h"
#include "simnode/simnode.h"
#include "tests/support/test_certs.h"

namespace platform::sql {
namespace {

constexpr char kPassword[] = "pw-Secret#1";

struct SwitchCase {
  const char* name;
  const char* plugin;  // the node asks for it
  const char* params;  // of the connection string
  bool tls;            // the node offers TLS
  bool logs_in;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class AuthSwitch : public ::testing::TestWithParam<SwitchCase> {
 protected:
  static void SetUpTestSuite() {
    auto made = test_support::MakeTestCerts();
    ASSERT_TRUE(made.ok()) << made.error().message();
    certs_ = new test_support::TestCerts(*made);
  }
  static void TearDownTestSuite() {
    certs_->Remove();
    delete certs_;
  }
  static test_support::TestCerts* certs_;
};

test_support::TestCerts* AuthSwitch::certs_ = nullptr;

TEST_P(AuthSwitch, PasswordNeverCrossesInClearText) {
  const SwitchCase& c = GetParam();
  simnode::Scenario s("u", kPassword);
  s.SetAuthSwitch(c.plugin);
  simnode::ServerOptions options;
  if (c.tls) {
    options.tls.cert_file = certs_->server_cert_file;
    options.tls.key_file = certs_->server_key_file;
  }
  simnode::Server node(std::move(s), options);
  ASSERT_TRUE(node.Start().ok());

  auto pool = Pool::Open(std::string("u:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(node.port()) + ")/" +
                         c.params);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  platform::Error err = (*pool)->Ping(platform::Deadline::After(std::chrono::seconds(5)));
  if (c.logs_in) {
    EXPECT_TRUE(err.ok()) << err.message();
  } else {
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("login refused"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("mysql_clear_password"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kPassword), std::string::npos) << err.message();
    EXPECT_EQ(node.PasswordsSeenInClear(), 0u);
  }
  (*pool)->Close();
  node.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, AuthSwitch,
    ::testing::Values(SwitchCase{"NativeStillWorks", "mysql_native_password", "", false, true},
                      SwitchCase{"ClearRefused", "mysql_clear_password", "", false, false},
                      SwitchCase{"ClearRefusedOverPlainTcpEvenWhenAllowed", "mysql_clear_password",
                                 "?allowCleartextPasswords=true", false, false},
                      SwitchCase{"ClearRefusedWhenTlsIsOnlyPreferred", "mysql_clear_password",
                                 "?allowCleartextPasswords=true&tls=preferred", true, false},
                      SwitchCase{"ClearOverTlsWhenAllowed", "mysql_clear_password",
                                 "?allowCleartextPasswords=true&tls=skip-verify", true, true},
                      SwitchCase{"ClearOverTlsNotAllowed", "mysql_clear_password", "?tls=skip-verify", true,
                                 false},
                      SwitchCase{"DialogRefused", "dialog", "?allowCleartextPasswords=true", false, false}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST(AllowedAuthPlugins, ClearTextOnlyWhenAllowedOverAPrivateChannel) {
  struct Case {
    const char* dsn;
    bool clear;
  } cases[] = {
      {"u:p@tcp(127.0.0.1:3306)/", false},
      {"u:p@tcp(127.0.0.1:3306)/?allowCleartextPasswords=true", false},
      {"u:p@tcp(127.0.0.1:3306)/?allowCleartextPasswords=true&tls=preferred", false},
      {"u:p@tcp(127.0.0.1:3306)/?allowCleartextPasswords=true&tls=true", true},
      {"u:p@unix(/run/node.sock)/?allowCleartextPasswords=true", true},
      {"u:p@unix(/run/node.sock)/", false},
  };
  for (const Case& c : cases) {
    auto cfg = ParseDSN(c.dsn);
    ASSERT_TRUE(cfg.ok()) << c.dsn;
    const std::string plugins = AllowedAuthPlugins(*cfg);
    EXPECT_EQ(plugins.find("mysql_clear_password") != std::string::npos, c.clear) << c.dsn << ": " << plugins;
    EXPECT_NE(plugins.find("mysql_native_password"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::sql
