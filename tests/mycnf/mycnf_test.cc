// Option-file credentials: how keys become a connection string, the error
// texts an operator sees at start-up, and the checks of the PEM files before
// the "custom" TLS configuration is registered. No server is needed here.
#include "tarnix_exporter/mycnf.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/tls.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace {

using platform::sql::DeregisterTlsConfig;
using platform::sql::LookupTlsConfig;
using platform::sql::TlsConfig;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory per test, and a clean TLS table: "custom" is
// process-wide state that one test must not leave to the next.
class MycnfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = test_support::MakeTempDir("mycnf-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    DeregisterTlsConfig("custom");
  }
  void TearDown() override {
    DeregisterTlsConfig("custom");
    test_support::RemoveTree(dir_);
  }

  // Writes `text` as an option file and returns its path.
  std::string OptionFile(const std::string& text) {
    std::string path = dir_ + "/my.cnf";
    WriteFile(path, text);
    return path;
  }

  std::string dir_;
};

// ------------------------------------------------------------ composition

struct Compose {
  const char* name;
  const char* file;
  const char* section;
  const char* dsn;
};

void PrintTo(const Compose& c, std::ostream* os) { *os << c.name; }

class ComposeTest : public MycnfTest, public ::testing::WithParamInterface<Compose> {};

TEST_P(ComposeTest, Dsn) {
  const Compose& c = GetParam();
  platform::Result<std::string> dsn = tarnix::ParseMycnf(OptionFile(c.file), c.section);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn, c.dsn);
  // No ssl-ca in any of these files: nothing may have been registered.
  EXPECT_FALSE(LookupTlsConfig("custom").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Mycnf, ComposeTest,
    ::testing::Values(
        Compose{"TcpDefaultPort", "[client]\nuser = exporter\npassword = s3cret\nhost = db1\n", "client",
                "exporter:s3cret@tcp(db1:3306)/information_schema"},
        Compose{"TcpGivenPort", "[client]\nuser=exporter\npassword=s3cret\nhost=db1\nport=3307\n", "client",
                "exporter:s3cret@tcp(db1:3307)/information_schema"},
        Compose{"SocketReplacesHostAndPort",
                "[client]\nuser=exporter\npassword=s3cret\nhost=db1\nport=3307\nsocket=/run/tarnix/t.sock\n",
                "client", "exporter:s3cret@unix(/run/tarnix/t.sock)/information_schema"},
        Compose{"EmptySocketMeansTcp", "[client]\nuser=exporter\nhost=db1\nsocket=\n", "client",
                "exporter:@tcp(db1:3306)/information_schema"},
        Compose{"PortCommentAfter", "[client]\nuser=u\nport = 3310 # test node\n", "client",
                "u:@tcp(localhost:3310)/information_schema"},
        Compose{"HostAndPasswordDefaults", "[client]\nuser=u\nhost=\n", "client",
                "u:@tcp(localhost:3306)/information_schema"},
        Compose{"IPv6HostBracketed", "[client]\nuser=u\nhost=::1\n", "client", "u:@tcp([::1]:3306)/information_schema"},
        Compose{"IPv6HostAlreadyBracketed", "[client]\nuser=u\nhost=[fe80::1]\nport=4000\n", "client",
                "u:@tcp([fe80::1]:4000)/information_schema"},
        // Separators of the connection string go in unchanged; the parser's
        // last-"@" and first-":" rules keep such a password whole.
        Compose{"SpecialCharactersUnchanged", "[client]\nuser = exp\npassword = p@ss:w/rd?1\n", "client",
                "exp:p@ss:w/rd?1@tcp(localhost:3306)/information_schema"},
        Compose{"HashCutsUnquotedPassword", "[client]\nuser=u\npassword=ab#cd\n", "client",
                "u:ab@tcp(localhost:3306)/information_schema"},
        Compose{"DoubleQuotesKeepSemicolon", "[client]\nuser=u\npassword=\"ab;cd\"\n", "client",
                "u:ab;cd@tcp(localhost:3306)/information_schema"},
        Compose{"SingleQuotesKeepHash", "[client]\nuser=u\npassword='ab#cd'\n", "client",
                "u:ab#cd@tcp(localhost:3306)/information_schema"},
        Compose{"BackQuotesKeepHashAndSemicolon", "[client]\nuser=u\npassword=`a#b;c`\n", "client",
                "u:a#b;c@tcp(localhost:3306)/information_schema"},
        Compose{"QuotesStripped", "[client]\nuser='u'\npassword=\"secret\"\n", "client",
                "u:secret@tcp(localhost:3306)/information_schema"},
        Compose{"MultiLineBackQuotedPassword", "[client]\nuser=u\npassword=`one;\ntwo#`\nhost=db1\n", "client",
                "u:one;\ntwo#@tcp(db1:3306)/information_schema"},
        Compose{"OtherKeysIgnored", "[client]\nuser=u\nskip-ssl\ncompress = 1\ndatabase = other\n", "client",
                "u:@tcp(localhost:3306)/information_schema"},
        Compose{"ChosenSectionOnly", "[client]\nuser=a\n[tarnix]\nuser=b\npassword=pb\n", "tarnix",
                "b:pb@tcp(localhost:3306)/information_schema"},
        Compose{"EmptySectionReadsDefault", "user=top\npassword=pw\n[client]\nuser=other\n", "",
                "top:pw@tcp(localhost:3306)/information_schema"},
        Compose{"DottedSectionFallsBack",
                "[client]\nuser=u\npassword=p\nhost=db1\n[client.node1]\nhost=db2\nport=3307\n", "client.node1",
                "u:p@tcp(db2:3307)/information_schema"},
        Compose{"UndeclaredDottedSectionFallsBack", "[client]\nuser=u\npassword=p\n", "client.node9",
                "u:p@tcp(localhost:3306)/information_schema"},
        // Only ssl-ca turns TLS on; a certificate and key alone do nothing,
        // not even a check of their (here missing) files.
        Compose{"CertAndKeyWithoutCA", "[client]\nuser=u\nssl-cert=/nonexistent/c.pem\nssl-key=/nonexistent/k.pem\n",
                "client", "u:@tcp(localhost:3306)/information_schema"},
        Compose{"EmptyCA", "[client]\nuser=u\nssl-ca=\n", "client", "u:@tcp(localhost:3306)/information_schema"}),
    [](const ::testing::TestParamInfo<Compose>& info) { return std::string(info.param.name); });

// The example shipped to operators reads as its comments promise: its extra
// section, once uncommented, takes the keys it lacks from [client].
TEST_F(MycnfTest, ExampleReads) {
  const std::string example = ReadFile(std::string(EXAMPLES_DIR) + "/tarnix_exporter.cnf");
  platform::Result<std::string> dsn = tarnix::ParseMycnf(OptionFile(example), "client");
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn, "exporter:change-me@tcp(127.0.0.1:3306)/information_schema");
  std::string uncommented = example;
  for (const char* line : {"[client.node2]", "host = 127.0.0.2"}) {
    const size_t at = uncommented.find(std::string("\n#") + line + "\n");
    ASSERT_NE(at, std::string::npos) << "the example no longer holds #" << line;
    uncommented.erase(at + 1, 1);
  }
  dsn = tarnix::ParseMycnf(OptionFile(uncommented), "client.node2");
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn, "exporter:change-me@tcp(127.0.0.2:3306)/information_schema");
}

// ------------------------------------------------------------ errors

TEST_F(MycnfTest, OptionFileErrors) {
  const std::string missing = dir_ + "/missing.cnf";
  platform::Result<std::string> r = tarnix::ParseMycnf(missing, "client");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed reading ini file: open " + missing + ": no such file or directory");

  r = tarnix::ParseMycnf(dir_, "client");  // a directory opens but does not read
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed reading ini file: read " + dir_ + ": is a directory");

  std::string path = OptionFile("[client]\nuser=u\n[broken\n");
  r = tarnix::ParseMycnf(path, "client");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed reading ini file: " + path + ": line 3: unclosed section header");

  path = OptionFile("[client]\nuser=u\npassword=`never closed\n");
  r = tarnix::ParseMycnf(path, "client");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed reading ini file: " + path + ": line 3: unclosed back-quoted value");
}

TEST_F(MycnfTest, PortThatIsNoNumberIsRefusedNamingIt) {
  for (const char* port : {"abc", "-1", "+3307", "3307x", "33o61", "0", "65536", "99999999999999999999999"}) {
    const std::string path = OptionFile(std::string("[client]\nuser=u\nport=") + port + "\n");
    platform::Result<std::string> r = tarnix::ParseMycnf(path, "client");
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error().message(),
              "port \"" + std::string(port) + "\" under [client] in " + path + " is not a port number (1-65535)");
  }
}

TEST_F(MycnfTest, MissingUser) {
  struct Case {
    const char* file;
    const char* section;
  };
  const Case cases[] = {
      {"[client]\npassword=secret\nhost=db1\n", "client"},  // no user key
      {"[client]\nuser=\npassword=secret\n", "client"},     // empty user
      {"[client]\nuser = # nobody\n", "client"},            // emptied by a comment
      {"[other]\nuser=u\n", "client"},                      // no such section
      {"[client]\nuser=u\n", ""},                           // DEFAULT is empty, no fallback to it
      {"user=u\n[client]\npassword=p\n", "client"},         // nor from it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = OptionFile(c.file);
    platform::Result<std::string> r = tarnix::ParseMycnf(path, c.section);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "no user or password specified under [" + std::string(c.section) + "] in " + path);
  }
}

// ------------------------------------------------------------ TLS files

// Certificates are made once for the suite (the openssl command takes a
// moment); each test writes its broken variants into its own directory.
class MycnfTlsTest : public MycnfTest {
 protected:
  static void SetUpTestSuite() {
    platform::Result<test_support::TestCerts> certs = test_support::MakeTestCerts();
    if (certs.ok()) {
      certs_ = new test_support::TestCerts(*certs);
    } else {
      error_ = new std::string(certs.error().message());
    }
  }
  static void TearDownTestSuite() {
    if (certs_ != nullptr) certs_->Remove();
    delete certs_;
    certs_ = nullptr;
    delete error_;
    error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(certs_, nullptr) << *error_;
    MycnfTest::SetUp();
  }

  const test_support::TestCerts& certs() const { return *certs_; }

  std::string TlsOptionFile(const std::string& ca, const std::string& cert, const std::string& key) {
    std::string text = "[client]\nuser=exporter\npassword=pw\nhost=db1\nssl-ca=" + ca + "\n";
    if (!cert.empty()) text += "ssl-cert=" + cert + "\n";
    if (!key.empty()) text += "ssl-key=" + key + "\n";
    return OptionFile(text);
  }

  static test_support::TestCerts* certs_;
  static std::string* error_;
};

test_support::TestCerts* MycnfTlsTest::certs_ = nullptr;
std::string* MycnfTlsTest::error_ = nullptr;

TEST_F(MycnfTlsTest, RegistersCustomConfiguration) {
  struct Case {
    std::string cert, key;
    TlsConfig want;
  };
  const test_support::TestCerts& c = certs();
  const Case cases[] = {
      {"", "", {c.ca_file, "", ""}},
      {c.client_cert_file, c.client_key_file, {c.ca_file, c.client_cert_file, c.client_key_file}},
      // One of the pair alone is ignored, even when it could not be read.
      {c.client_cert_file, "", {c.ca_file, "", ""}},
      {"", dir_ + "/missing.key", {c.ca_file, "", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cert + " / " + tc.key);
    DeregisterTlsConfig("custom");
    platform::Result<std::string> dsn = tarnix::ParseMycnf(TlsOptionFile(c.ca_file, tc.cert, tc.key), "client");
    ASSERT_TRUE(dsn.ok()) << dsn.error().message();
    EXPECT_EQ(*dsn, "exporter:pw@tcp(db1:3306)/information_schema?tls=custom");
    std::optional<TlsConfig> got = LookupTlsConfig("custom");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ca_file, tc.want.ca_file);
    EXPECT_EQ(got->cert_file, tc.want.cert_file);
    EXPECT_EQ(got->key_file, tc.want.key_file);
  }

  // The socket form gets the parameter too.
  std::string path = OptionFile("[client]\nuser=u\nsocket=/tmp/t.sock\nssl-ca=" + c.ca_file + "\n");
  platform::Result<std::string> dsn = tarnix::ParseMycnf(path, "client");
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(*dsn, "u:@unix(/tmp/t.sock)/information_schema?tls=custom");
}

TEST_F(MycnfTlsTest, CaBundleWithOtherBlocksAndText) {
  // A bundle as operators build them: comments, a key block, two CAs.
  const std::string bundle = dir_ + "/bundle.pem";
  WriteFile(bundle, "# our CAs\n" + ReadFile(certs().ca_key_file) + "issuer: test\n" + ReadFile(certs().ca_file) +
                        ReadFile(certs().other_ca_file));
  EXPECT_TRUE(tarnix::CustomizeTls(bundle, "", "").ok());
  EXPECT_EQ(LookupTlsConfig("custom")->ca_file, bundle);
}

TEST_F(MycnfTlsTest, BadFilesStopWithExactTexts) {
  const test_support::TestCerts& c = certs();
  const std::string empty = dir_ + "/empty.pem";
  const std::string garbage = dir_ + "/garbage.pem";
  const std::string key_only = dir_ + "/key-only.pem";
  const std::string bad_block = dir_ + "/bad-block.pem";
  const std::string missing = dir_ + "/missing.pem";
  const std::string encrypted_key = dir_ + "/encrypted.key";
  WriteFile(empty, "");
  WriteFile(garbage, "this is not a certificate\n\x01\x02\x03");
  WriteFile(key_only, ReadFile(c.client_key_file));
  WriteFile(bad_block, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(test_support::RunCommand({"openssl", "pkey", "-in", c.client_key_file, "-aes256", "-passout",
                                        "pass:secret", "-out", encrypted_key},
                                       std::chrono::seconds(30), "")
                  .ok());

  const std::string prefix = "failed to register a custom TLS configuration for tarnix dsn: ";
  auto pair_error = [&](const std::string& cert, const std::string& key, const std::string& why) {
    return prefix + "failed to parse pem-encoded SSL cert " + cert + " or SSL key " + key + ": " + why;
  };
  struct Case {
    std::string ca, cert, key, want;
  };
  const Case cases[] = {
      {missing, "", "", prefix + "open " + missing + ": no such file or directory"},
      {dir_, "", "", prefix + "read " + dir_ + ": is a directory"},
      {empty, "", "", prefix + "failed parse pem-encoded CA certificates from " + empty},
      {garbage, "", "", prefix + "failed parse pem-encoded CA certificates from " + garbage},
      {key_only, "", "", prefix + "failed parse pem-encoded CA certificates from " + key_only},
      {bad_block, "", "", prefix + "failed parse pem-encoded CA certificates from " + bad_block},
      // The CA is checked before the pair.
      {empty, missing, missing, prefix + "failed parse pem-encoded CA certificates from " + empty},
      {c.ca_file, missing, c.client_key_file,
       pair_error(missing, c.client_key_file, "open " + missing + ": no such file or directory")},
      {c.ca_file, c.client_cert_file, missing,
       pair_error(c.client_cert_file, missing, "open " + missing + ": no such file or directory")},
      {c.ca_file, garbage, c.client_key_file,
       pair_error(garbage, c.client_key_file, "failed to find certificate PEM data in certificate input")},
      {c.ca_file, c.client_key_file, c.client_key_file,  // files swapped
       pair_error(c.client_key_file, c.client_key_file, "failed to find certificate PEM data in certificate input")},
      {c.ca_file, c.client_cert_file, empty,
       pair_error(c.client_cert_file, empty, "failed to find unencrypted private key PEM data in key input")},
      {c.ca_file, c.client_cert_file, c.client_cert_file,
       pair_error(c.client_cert_file, c.client_cert_file,
                  "failed to find unencrypted private key PEM data in key input")},
      // Would otherwise ask for a passphrase on the terminal at connect time.
      {c.ca_file, c.client_cert_file, encrypted_key,
       pair_error(c.client_cert_file, encrypted_key, "failed to find unencrypted private key PEM data in key input")},
      {c.ca_file, c.client_cert_file, c.server_key_file,
       pair_error(c.client_cert_file, c.server_key_file, "private key does not match public key")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ca + " | " + tc.cert + " | " + tc.key);
    platform::Result<std::string> r = tarnix::ParseMycnf(TlsOptionFile(tc.ca, tc.cert, tc.key), "client");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_FALSE(LookupTlsConfig("custom").has_value());
    // CustomizeTls itself returns the inner text.
    platform::Error direct = tarnix::CustomizeTls(tc.ca, tc.cert, tc.key);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(prefix + direct.message(), tc.want);
  }
}

TEST_F(MycnfTlsTest, RegisteringAgainReplaces) {
  const test_support::TestCerts& c = certs();
  ASSERT_TRUE(tarnix::CustomizeTls(c.ca_file, c.client_cert_file, c.client_key_file).ok());
  ASSERT_TRUE(tarnix::CustomizeTls(c.other_ca_file, "", "").ok());
  std::optional<TlsConfig> got = LookupTlsConfig("custom");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ca_file, c.other_ca_file);
  EXPECT_EQ(got->cert_file, "");
  EXPECT_EQ(got->key_file, "");
}

}  // namespace
