// Option files against a real server that serves TLS with throw-away
// certificates: the composed connection string connects (with a private CA,
// and with a client certificate for a user that requires one), a wrong CA
// or host is refused, and the real binary starts from such a file or stops
// with the exact start-up error.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/pool.h"
#include "platform/sql/tls.h"
#include "tarnix_exporter/mycnf.h"
#include "tests/harness/harness.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/subprocess.h"

namespace {

using platform::sql::Pool;
using test_support::MariaDbEnvironment;
using test_support::MariaDbServer;

test_support::MariaDbServer& Server() { return *MariaDbEnvironment::server(); }
const test_support::TestCerts& Certs() { return MariaDbEnvironment::certs(); }

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}

struct Keys {
  std::string user = MariaDbServer::kUser;
  std::string host = "127.0.0.1";
  std::string ca, cert, key;
  bool with_port = true;
};

class MycnfServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(MariaDbEnvironment::server(), nullptr);
    platform::Result<std::string> dir = test_support::MakeTempDir("mycnf-e2e-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    platform::sql::DeregisterTlsConfig("custom");
  }
  void TearDown() override {
    platform::sql::DeregisterTlsConfig("custom");
    test_support::RemoveTree(dir_);
  }

  // An option file for the test server as an operator would write it. The
  // password holds "@", ":", "/" and "?", which need no quoting.
  std::string OptionFile(const Keys& k) {
    std::string text = "# exporter credentials\n[client]\nuser = " + k.user +
                       "\npassword = " + MariaDbServer::kPassword + "\nhost = " + k.host + "\n";
    if (k.with_port) text += "port = " + std::to_string(Server().port()) + "\n";
    if (!k.ca.empty()) text += "ssl-ca = " + k.ca + "\n";
    if (!k.cert.empty()) text += "ssl-cert = " + k.cert + "\n";
    if (!k.key.empty()) text += "ssl-key = " + k.key + "\n";
    std::string path = dir_ + "/tarnix_exporter.cnf";
    std::ofstream(path) << text;
    return path;
  }

  // Composes the connection string from the file and pings through a pool:
  // empty on success, else the error text.
  std::string Connect(const Keys& k) {
    platform::Result<std::string> dsn = tarnix::ParseMycnf(OptionFile(k), "client");
    if (!dsn.ok()) return "parseMycnf: " + dsn.error().message();
    platform::Result<std::shared_ptr<Pool>> pool = Pool::Open(*dsn);
    if (!pool.ok()) return "open: " + pool.error().message();
    platform::Error err = (*pool)->Ping();
    if (!err.ok()) return "ping: " + err.message();
    // The session is really encrypted, not merely allowed to be.
    platform::Result<platform::sql::Rows> rows = (*pool)->Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!rows.ok()) return "query: " + rows.error().message();
    std::string cipher;
    while (rows->Next()) cipher = std::string(rows->Raw(1).value_or(""));
    (*pool)->Close();
    return cipher.empty() ? "not encrypted" : "";
  }

  std::string dir_;
};

TEST_F(MycnfServerTest, PrivateCaConnects) {
  Keys k;
  k.ca = Certs().ca_file;
  EXPECT_EQ(Connect(k), "");

  // The defaults of a minimal file: host localhost, which the server
  // certificate names too.
  k.host = "localhost";
  EXPECT_EQ(Connect(k), "");
}

TEST_F(MycnfServerTest, ClientCertificateForUserThatRequiresX509) {
  Keys k;
  k.user = MariaDbServer::kX509User;
  k.ca = Certs().ca_file;
  EXPECT_TRUE(Contains(Connect(k), "Access denied")) << "the server must refuse this user without a certificate";
  k.cert = Certs().client_cert_file;
  EXPECT_TRUE(Contains(Connect(k), "Access denied")) << "a certificate without its key is not sent";
  k.key = Certs().client_key_file;
  EXPECT_EQ(Connect(k), "");
}

TEST_F(MycnfServerTest, UnverifiableServerIsRefused) {
  Keys k;
  k.ca = Certs().other_ca_file;  // did not sign the server's certificate
  EXPECT_TRUE(Contains(Connect(k), "TLS/SSL error"));

  // Right CA, but the certificate does not name the host connected to.
  k.ca = Certs().ca_file;
  k.host = "127.0.0.2";
  EXPECT_TRUE(Contains(Connect(k), "TLS/SSL error"));
}

TEST_F(MycnfServerTest, CertificateAndKeyAloneGiveNoTls) {
  Keys k;
  k.cert = Certs().client_cert_file;
  k.key = Certs().client_key_file;
  platform::Result<std::string> dsn = tarnix::ParseMycnf(OptionFile(k), "client");
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(dsn->find("tls="), std::string::npos) << *dsn;
  EXPECT_EQ(Connect(k), "not encrypted");
}

TEST_F(MycnfServerTest, EnvironmentStringCannotUseCustomWithoutOptionFile) {
  platform::Result<std::shared_ptr<Pool>> pool = Pool::Open(Server().UserDsn("tls=custom"));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "invalid value / unknown config name: custom");
}

// A password holding every character that option files treat specially,
// written in each quoting an operator may use, logs in through the reader.
TEST_F(MycnfServerTest, PasswordWithCommentAndQuoteCharactersLogsInInEveryQuoting) {
  const std::string user = "quoting";
  const std::string password = "a#b;c\"d'e";
  ASSERT_TRUE(Server().Exec("CREATE USER IF NOT EXISTS '" + user + "'@'%' IDENTIFIED BY 'a#b;c\"d''e'").ok());
  struct Case {
    const char* name;
    std::string written;
  };
  for (const Case& c : {Case{"double", R"("a#b;c\"d'e")"}, Case{"single", R"('a#b;c"d\'e')"},
                        Case{"back", "`a#b;c\"d'e`"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/quoting.cnf";
    std::ofstream(path) << "[client]\nuser = " << user << "\npassword = " << c.written
                        << "\nhost = 127.0.0.1\nport = " << Server().port() << "\n";
    platform::Result<std::string> dsn = tarnix::ParseMycnf(path, "client");
    ASSERT_TRUE(dsn.ok()) << dsn.error().message();
    EXPECT_EQ(dsn->substr(0, user.size() + 1 + password.size() + 1), user + ":" + password + "@");
    platform::Result<std::shared_ptr<Pool>> pool = Pool::Open(*dsn);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    EXPECT_TRUE((*pool)->Ping().ok()) << (*pool)->Ping().message();
    (*pool)->Close();
  }
}

// ------------------------------------------------------------ the binary

const std::map<std::string, std::string> kNoEnvironmentDsn = {};

TEST_F(MycnfServerTest, BinaryConnectsFromOptionFile) {
  struct Case {
    const char* name;
    Keys keys;
  };
  Keys ca_only;
  ca_only.ca = Certs().ca_file;
  Keys x509;
  x509.user = MariaDbServer::kX509User;
  x509.ca = Certs().ca_file;
  x509.cert = Certs().client_cert_file;
  x509.key = Certs().client_key_file;
  for (const Case& c : {Case{"ca", ca_only}, Case{"x509", x509}}) {
    SCOPED_TRACE(c.name);
    harness::ExporterProcess p;
    ASSERT_TRUE(p.Start({"--config.my-cnf=" + OptionFile(c.keys), "--log.level=debug"}, kNoEnvironmentDsn))
        << p.Stderr();
    harness::HttpResponse r = harness::HttpGet(p.port(), "/metrics");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.body.find("\ntarnix_up 1\n"), std::string::npos) << r.body.substr(0, 2000) << p.Stderr();
    p.Stop();
    const std::string log = p.Stderr();
    EXPECT_NE(log.find(c.keys.user + "@tcp(127.0.0.1:" + std::to_string(Server().port()) +
                       ")/information_schema?tls=custom"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(MariaDbServer::kPassword), std::string::npos) << log;
  }
}

TEST_F(MycnfServerTest, BinaryRefusesUnverifiableServer) {
  Keys k;
  k.ca = Certs().other_ca_file;
  harness::ExporterProcess p;
  ASSERT_TRUE(p.Start({"--config.my-cnf=" + OptionFile(k)}, kNoEnvironmentDsn)) << p.Stderr();
  harness::HttpResponse r = harness::HttpGet(p.port(), "/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\ntarnix_up 0\n"), std::string::npos) << r.body.substr(0, 2000);
}

TEST_F(MycnfServerTest, BinaryStopsOnBadFiles) {
  const std::string empty = dir_ + "/empty.pem";
  const std::string garbage = dir_ + "/garbage.pem";
  const std::string missing = dir_ + "/missing.pem";
  std::ofstream(empty).close();
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";
  const std::string prefix = "failed to register a custom TLS configuration for tarnix dsn: ";
  struct Case {
    Keys keys;
    std::string want;
  };
  Keys k_missing, k_empty, k_garbage, k_bad_key, k_no_user;
  k_missing.ca = missing;
  k_empty.ca = empty;
  k_garbage.ca = garbage;
  k_bad_key.ca = Certs().ca_file;
  k_bad_key.cert = Certs().client_cert_file;
  k_bad_key.key = Certs().server_key_file;
  k_no_user.user = "";
  const Case cases[] = {
      {k_missing, prefix + "open " + missing + ": no such file or directory"},
      {k_empty, prefix + "failed parse pem-encoded CA certificates from " + empty},
      {k_garbage, prefix + "failed parse pem-encoded CA certificates from " + garbage},
      {k_bad_key, prefix + "failed to parse pem-encoded SSL cert " + Certs().client_cert_file + " or SSL key " +
                      Certs().server_key_file + ": private key does not match public key"},
      {k_no_user, "no user or password specified under [client] in " + dir_ + "/tarnix_exporter.cnf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    harness::ExporterProcess p;
    // An empty DATA_SOURCE_NAME counts as unset.
    EXPECT_EQ(p.Run({"--config.my-cnf=" + OptionFile(c.keys)}, {{"DATA_SOURCE_NAME", ""}}), 1);
    const std::string log = p.Stderr();
    EXPECT_NE(log.find("level=fatal"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"" + c.want + "; set DATA_SOURCE_NAME"), std::string::npos) << log;
    EXPECT_EQ(log.find(MariaDbServer::kPassword), std::string::npos) << log;
  }

  harness::ExporterProcess p;
  const std::string no_file = dir_ + "/none.cnf";
  EXPECT_EQ(p.Run({"--config.my-cnf=" + no_file}, kNoEnvironmentDsn), 1);
  EXPECT_NE(p.Stderr().find("msg=\"failed reading ini file: open " + no_file +
                            ": no such file or directory; set DATA_SOURCE_NAME, or point --config.my-cnf at an "
                            "option file with a [client] section\""),
            std::string::npos)
      << p.Stderr();
}

TEST_F(MycnfServerTest, BinaryWithEnvironmentCustomTlsFails) {
  // The option file would register "custom", but with DATA_SOURCE_NAME set
  // it is never read: the connection string cannot work, so start-up stops.
  Keys k;
  k.ca = Certs().ca_file;
  harness::ExporterProcess p;
  EXPECT_EQ(p.Run({"--config.my-cnf=" + OptionFile(k)}, {{"DATA_SOURCE_NAME", Server().UserDsn("tls=custom")}}), 1);
  EXPECT_NE(p.Stderr().find("invalid value / unknown config name: custom"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find(MariaDbServer::kPassword), std::string::npos) << p.Stderr();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test_support::MariaDbEnvironment(/*tls=*/true));
  return RUN_ALL_TESTS();
}
