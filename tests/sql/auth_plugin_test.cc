// The password never leaves in clear text: a node that asks the client to
// switch to a plugin sending it as it is gets a refused login instead, unless
// the connection string allows that plugin over a channel nobody can read.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/sql/login_guard.h"
#include "platform/sql/pool.h"
#include "simnode/wire.h"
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
  const char* refusal = "mysql_clear_password";  // in the error when refused
  bool key_given = false;   // serverPubKey names the node's genuine public key
  bool fast_auth = false;   // caching_sha2_password: the node has the hash cached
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
  s.SetSha2FastAuth(c.fast_auth);
  simnode::ServerOptions options;
  options.tls.cert_file = certs_->server_cert_file;
  options.tls.key_file = certs_->server_key_file;
  s.SetRefuseTls(!c.tls);
  simnode::Server node(std::move(s), options);
  ASSERT_TRUE(node.Start().ok());

  std::string params = c.params;
  if (c.key_given) {
    const std::string key_file = certs_->dir + "/node_public_key.pem";
    std::ofstream(key_file) << node.PublicKeyPem();
    std::string escaped;  // a "/" in a parameter reads as the start of the database name
    for (char ch : key_file) escaped += ch == '/' ? std::string("%2F") : std::string(1, ch);
    params += std::string(params.empty() ? "?" : "&") + "serverPubKey=" + escaped;
  }
  auto pool = Pool::Open(std::string("u:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(node.port()) + ")/" +
                         params);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  platform::Error err = (*pool)->Ping(platform::Deadline::After(std::chrono::seconds(5)));
  if (c.logs_in) {
    EXPECT_TRUE(err.ok()) << err.message();
  } else {
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("login refused"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kPassword), std::string::npos) << err.message();
    EXPECT_EQ(node.PasswordsSeenInClear(), 0u);
    EXPECT_EQ(node.PasswordsDecrypted(), 0u);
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
                      SwitchCase{"DialogRefused", "dialog", "?allowCleartextPasswords=true", false, false},
                      // The SHA-256 plugins: the password goes to the node's own key never, to one the
                      // operator gave, or over TLS; the scramble-only fast path needs neither.
                      SwitchCase{"CachingSha2FastPath", "caching_sha2_password", "", false, true, "", false, true},
                      SwitchCase{"CachingSha2FullAuthWithoutKeyRefused", "caching_sha2_password", "", false,
                                 false, "serverPubKey"},
                      SwitchCase{"CachingSha2FullAuthOnlyPreferredTlsRefused", "caching_sha2_password",
                                 "?tls=preferred", false, false, "serverPubKey"},
                      SwitchCase{"CachingSha2FullAuthWithGivenKey", "caching_sha2_password", "", false, true, "",
                                 true},
                      SwitchCase{"CachingSha2FullAuthOverTls", "caching_sha2_password", "?tls=skip-verify", true,
                                 true},
                      SwitchCase{"Sha256WithoutKeyRefused", "sha256_password", "", false, false, "serverPubKey"},
                      SwitchCase{"Sha256WithGivenKey", "sha256_password", "", false, true, "", true},
                      SwitchCase{"Sha256OverTls", "sha256_password", "?tls=skip-verify", true, true},
                      // Only "preferred" continues when the node offers no TLS.
                      SwitchCase{"SkipVerifyWithoutTlsRefused", "mysql_native_password", "?tls=skip-verify", false,
                                 false, "offers no TLS"},
                      SwitchCase{"SkipVerifyWithoutTlsClearRefused", "mysql_clear_password",
                                 "?tls=skip-verify&allowCleartextPasswords=true", false, false, "offers no TLS"},
                      SwitchCase{"PreferredWithoutTlsGoesOn", "mysql_native_password", "?tls=preferred", false,
                                 true}),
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
    auto cfg = ParseDsn(c.dsn);
    ASSERT_TRUE(cfg.ok()) << c.dsn;
    const std::string plugins = AllowedAuthPlugins(*cfg);
    EXPECT_EQ(plugins.find("mysql_clear_password") != std::string::npos, c.clear) << c.dsn << ": " << plugins;
    EXPECT_NE(plugins.find("mysql_native_password"), std::string::npos);
  }
}

// A greeting's TLS flag, however much of it has arrived: what the client
// must wait for, refuse, or leave to the library to report.
TEST(ReadGreetingTls, FindsTheFlagOrSaysWhatIsMissing) {
  auto greeting = [](unsigned caps_low, size_t cut = std::string::npos) {
    std::string payload(1, '\x0a');
    payload.append("8.0.32", 7);  // the version with its NUL
    payload.append("\x01\x00\x00\x00" "abcdefgh", 12);
    payload.push_back('\0');
    payload.push_back(static_cast<char>(caps_low & 0xff));
    payload.push_back(static_cast<char>(caps_low >> 8));
    payload += std::string(30, 'x');
    std::string packet(4, '\0');
    packet[0] = static_cast<char>(payload.size());
    packet += payload;
    return packet.substr(0, cut);
  };
  using internal::GreetingTls;
  struct Case {
    const char* what;
    std::string bytes;
    GreetingTls want;
  } cases[] = {
      {"offered", greeting(0xf7ff | 0x0800), GreetingTls::kOffered},
      {"not offered", greeting(0xf7ff & ~0x0800u), GreetingTls::kNotOffered},
      {"header only", greeting(0x0800, 4), GreetingTls::kIncomplete},
      {"cut before the flags", greeting(0x0800, 20), GreetingTls::kIncomplete},
      {"error packet", std::string("\x05\x00\x00\x00\xff\x10\x04" "ab", 9), GreetingTls::kNotGreeting},
      {"no version end", std::string("\x03\x00\x00\x00\x0a\x38\x2e", 7), GreetingTls::kNotGreeting},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ReadGreetingTls(c.bytes), c.want) << c.what;
}

// The client's answer and the simulated node's check are written apart;
// they must agree for the fast path to log in.
TEST(CachingSha2Scramble, MatchesTheNodesComputation) {
  const std::string nonce = "0123456789abcdefghij";
  EXPECT_EQ(internal::CachingSha2Scramble(kPassword, nonce), simnode::wire::CachingSha2Token(kPassword, nonce));
  EXPECT_NE(internal::CachingSha2Scramble(kPassword, nonce), internal::CachingSha2Scramble("other", nonce));
}

TEST(EncryptPassword, RefusesWhatIsNotAnRsaPublicKey) {
  auto sealed = internal::EncryptPassword(kPassword, "0123456789abcdefghij", "-----BEGIN PUBLIC KEY-----\nAA==\n");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().message().find("RSA public key"), std::string::npos);
}

}  // namespace
}  // namespace platform::sql
