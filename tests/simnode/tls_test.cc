/*
 * Checks when the simulated server accepts, demands or refuses TLS, and which settings keep it
 * from starting. The suite makes a throwaway set of certificates once, and the tests share those
 * files while each starts servers with its own settings. Clients then log in through Connector/C
 * or the command-line client, with or without certificates, and the login result and cipher show
 * what was negotiated. StartServer has to run before a test uses server_.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "simnode/server.h"
#include "tests/simnode/test_client.h"

namespace simnode {
namespace {

using simnode_test::Connect;
using simnode_test::RunCli;

constexpr char kUser[] = "app";
constexpr char kPassword[] = "tls-pass";

// Certificates made at test time: a CA, a server certificate for 127.0.0.1 and
// localhost, a client certificate from that CA, and one from a stranger CA.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/simnode-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // -nodes leaves the keys without a passphrase, so nothing stops to ask for one.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Marks the certificate as one that may sign others, so that those issued from it verify.
    const std::string ca_ext = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
    std::string script =
        "cd " + dir_ + " && set -e\n"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext\n"
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=simnode test CA' " + ca_ext + "\n"
        "openssl req " + key + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem\n"
        "openssl req " + key + " -keyout client.key -out client.csr -subj '/CN=client'\n"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem\n"
        "openssl req -x509 " + key + " -keyout stranger.key -out stranger.pem -days 2 -subj '/CN=stranger'\n";
    // The helper puts a time limit in front of a single command, so the script is wrapped in one
    // shell. It sits inside double quotes and must itself use only single ones.
    auto result = simnode_test::Run("bash -c \"" + script + "\"");
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  static void TearDownTestSuite() {
    // The name stays empty if no directory was made, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::string Path(const char* name) { return dir_ + "/" + name; }

  void StartServer(bool require_tls, bool require_client_cert) {
    ServerOptions options;
    options.tls.cert_file = Path("server.pem");
    options.tls.key_file = Path("server.key");
    // Given even when no client certificate is demanded; it is the CA that client certificates are
    // checked against.
    options.tls.ca_file = Path("ca.pem");
    options.tls.require_tls = require_tls;
    options.tls.require_client_cert = require_client_cert;
    Scenario scenario(kUser, kPassword);
    scenario.AddExact("SELECT 1", Response::ResultSet({{"1", ColumnType::kLongLong}}, {{"1"}}));
    server_ = std::make_unique<Server>(std::move(scenario), options);
    platform::Error e = server_->Start();
    ASSERT_TRUE(e.ok()) << e.message();
  }

  // Client options: verify the server against the test CA, present `cert` if given.
  static std::function<void(MYSQL*)> TlsClient(const char* cert = nullptr, const char* key = nullptr) {
    // Only the pointers are captured, so the names must outlive the returned function. The callers
    // pass string literals.
    return [cert, key](MYSQL* m) {
      std::string ca = Path("ca.pem");
      mysql_options(m, MYSQL_OPT_SSL_CA, ca.c_str());
      my_bool verify = 1;
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      if (cert != nullptr) {
        std::string cert_path = Path(cert), key_path = Path(key);
        mysql_options(m, MYSQL_OPT_SSL_CERT, cert_path.c_str());
        mysql_options(m, MYSQL_OPT_SSL_KEY, key_path.c_str());
      }
    };
  }

  // Static because the suite's setup fills it before any test object exists.
  static std::string dir_;
  std::unique_ptr<Server> server_;
};

std::string TlsTest::dir_;

TEST_F(TlsTest, ClientVerifiesServerAndTalksEncrypted) {
  StartServer(false, false);
  auto tls = Connect(server_->port(), kUser, kPassword, TlsClient());
  ASSERT_TRUE(tls.conn) << tls.error;
  // A successful login alone would not show that TLS was used; a cipher does.
  EXPECT_NE(mysql_get_ssl_cipher(tls.conn.get()), nullptr);
  ASSERT_EQ(mysql_query(tls.conn.get(), "SELECT 1"), 0);
  MYSQL_RES* res = mysql_store_result(tls.conn.get());
  ASSERT_NE(res, nullptr);
  EXPECT_STREQ(mysql_fetch_row(res)[0], "1");
  mysql_free_result(res);

  // TLS is offered, not forced: a plain client still logs in.
  auto plain = Connect(server_->port(), kUser, kPassword);
  ASSERT_TRUE(plain.conn) << plain.error;
  EXPECT_EQ(mysql_get_ssl_cipher(plain.conn.get()), nullptr);
  // The wrong password is still refused over TLS.
  EXPECT_EQ(Connect(server_->port(), kUser, "wrong", TlsClient()).error_code, 1045u);
}

TEST_F(TlsTest, RequireTlsRefusesPlainLogins) {
  StartServer(true, false);
  auto plain = Connect(server_->port(), kUser, kPassword);
  EXPECT_EQ(plain.error_code, 3159u) << plain.error;
  EXPECT_TRUE(Connect(server_->port(), kUser, kPassword, TlsClient()).conn);

  // --skip-ssl keeps the client from negotiating TLS by itself, which would let the login through.
  auto cli_plain = RunCli(server_->port(), kUser, kPassword, "SELECT 1", "--skip-ssl");
  EXPECT_NE(cli_plain.exit_code, 0);
  EXPECT_NE(cli_plain.output.find("ERROR 3159"), std::string::npos) << cli_plain.output;
}

TEST_F(TlsTest, RefuseTlsScenarioTurnsAwayAClientThatRequiresIt) {
  StartServer(false, false);
  Scenario refusing(kUser, kPassword);
  // The server was started with a certificate, so the refusal comes from the scenario alone and
  // applies to connections made after the swap.
  refusing.SetRefuseTls(true);
  server_->SetScenario(std::move(refusing));
  auto tls = Connect(server_->port(), kUser, kPassword, [](MYSQL* m) {
    TlsClient()(m);
    my_bool enforce = 1;
    // Makes the client give up when TLS is not offered instead of going on in plain text.
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  });
  EXPECT_FALSE(tls.conn);
  EXPECT_NE(tls.error.find("SSL"), std::string::npos) << tls.error;
  // Only TLS is turned away: the same account still logs in without it.
  EXPECT_TRUE(Connect(server_->port(), kUser, kPassword).conn);
}

TEST_F(TlsTest, RequireClientCertificate) {
  StartServer(true, true);
  struct Case {
    const char* cert;
    const char* key;
    bool want_login;
  } cases[] = {
      {nullptr, nullptr, false},
      {"client.pem", "client.key", true},
      {"stranger.pem", "stranger.key", false},
  };
  for (const Case& c : cases) {
    // The stranger's certificate is self-signed and not issued by the test CA, so holding a
    // matching key does not help it.
    auto r = Connect(server_->port(), kUser, kPassword, TlsClient(c.cert, c.key));
    EXPECT_EQ(r.conn != nullptr, c.want_login) << (c.cert ? c.cert : "no certificate") << ": " << r.error;
  }
  // Each result is released at the end of its pass, so refused handshakes must leave no connection
  // counted either.
  EXPECT_TRUE(server_->WaitForConnectionsOpenNow(0, std::chrono::seconds(10)));
}

TEST_F(TlsTest, CommandLineClientWithCertificate) {
  StartServer(true, true);
  // The helper pastes these options into the command line ahead of the statement.
  std::string ssl = "--ssl --ssl-ca=" + Path("ca.pem") + " --ssl-verify-server-cert --ssl-cert=" +
                    Path("client.pem") + " --ssl-key=" + Path("client.key");
  auto ok = RunCli(server_->port(), kUser, kPassword, "SELECT 1", ssl);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(ok.output, "1\n");

  // Trusts the CA but presents no certificate, so the server has to refuse it.
  auto no_cert = RunCli(server_->port(), kUser, kPassword, "SELECT 1",
                        "--ssl --ssl-ca=" + Path("ca.pem"));
  EXPECT_NE(no_cert.exit_code, 0) << no_cert.output;
}

// Each case breaks one thing: a missing key, CA or certificate setting, a file that does not
// exist, or a key that belongs to another certificate. The last case shows that a named CA file
// must load even when client certificates are not required.
TEST_F(TlsTest, StartRejectsUnusableTlsSettings) {
  struct Case {
    std::string cert, key, ca;
    bool require_client_cert, require_tls;
    std::string message_part;
  } cases[] = {
      {Path("server.pem"), "", "", false, false, "both a certificate file and a key file"},
      {Path("server.pem"), Path("server.key"), "", true, false, "needs a CA file"},
      {"", "", "", false, true, "need a certificate file and a key file"},
      {Path("missing.pem"), Path("server.key"), "", false, false, "cannot load TLS certificate"},
      {Path("server.pem"), Path("client.key"), "", false, false, "cannot load TLS key"},
      {Path("server.pem"), Path("server.key"), Path("missing.pem"), false, false, "cannot load TLS CA file"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    // Filled by position, with the client certificate flag before the TLS flag, the reverse of
    // StartServer's parameters. Swapping the two would still compile.
    options.tls = TlsOptions{c.cert, c.key, c.ca, c.require_client_cert, c.require_tls};
    Server server(Scenario{}, options);
    platform::Error e = server.Start();
    // Fatal, so that the message is examined only when there is an error.
    ASSERT_FALSE(e.ok()) << c.message_part;
    EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace simnode
