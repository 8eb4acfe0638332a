// The web configuration's TLS as clients see it: curl and openssl s_client
// against the real server, wired to a WebConfigWatcher as the exporter wires
// it (its TLS context for each connection, its handler in front).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/base/file.h"
#include "platform/http/server.h"
#include "platform/http/web_config_watcher.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace platform::http {
namespace {

// The rotation test rewrites the files faster than connections may trigger
// re-reads in service.
constexpr std::chrono::milliseconds kAtOnce{0};

namespace fs = std::filesystem;

// The server on a free loopback port, serving `web` in front of `inner` on a
// thread of its own until destroyed.
class WebServer {
 public:
  WebServer(const std::shared_ptr<WebConfigWatcher>& web, Handler inner) : server_(OptionsFor(web)) {
    Error e = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(e.ok()) << e.message();
    if (!e.ok()) return;
    thread_ = std::thread([this, h = web->Wrap(std::move(inner))] {
      Error served = server_.Serve(h);
      EXPECT_TRUE(served.ok()) << served.message();
    });
  }
  ~WebServer() {
    if (!thread_.joinable()) return;
    server_.Shutdown();
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return server_.Port(); }

 private:
  static ServerOptions OptionsFor(const std::shared_ptr<WebConfigWatcher>& web) {
    ServerOptions o;
    o.read_header_timeout = std::chrono::seconds(5);
    o.tls_context = [web] { return web->TlsContext(); };
    return o;
  }

  Server server_;
  std::thread thread_;
};

struct ToolRun {
  bool ok = false;
  std::string output;  // stdout and stderr together
};

class WebTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<test_support::TestCerts> a = test_support::MakeTestCerts();
    Result<test_support::TestCerts> b = test_support::MakeTestCerts();
    ASSERT_TRUE(a.ok() && b.ok());
    certs_ = new test_support::TestCerts(*a);
    others_ = new test_support::TestCerts(*b);
    // A client certificate that the client CA did not sign.
    const std::string& d = certs_->dir;
    std::ofstream(d + "/rogue.ext") << "extendedKeyUsage=clientAuth\n";
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/rogue.key", "-out", d + "/rogue.csr", "-subj", "/CN=rogue"},
             {"openssl", "x509", "-req", "-in", d + "/rogue.csr", "-CA", certs_->other_ca_file, "-CAkey",
              d + "/other-ca.key", "-CAcreateserial", "-out", d + "/rogue.pem", "-days", "30", "-extfile",
              d + "/rogue.ext"},
             {"openssl", "pkey", "-in", certs_->server_key_file, "-aes256", "-passout", "pass:secret", "-out",
              d + "/encrypted.key"}}) {
      Error e = test_support::RunCommand(argv, std::chrono::seconds(30), d + "/openssl.log");
      ASSERT_TRUE(e.ok()) << e.message();
    }
  }
  static void TearDownTestSuite() {
    certs_->Remove();
    others_->Remove();
    delete certs_;
    delete others_;
  }

  void SetUp() override {
    Result<std::string> dir = test_support::MakeTempDir("webtls-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    // The served certificate lives in this test's folder so it can be rotated.
    fs::copy_file(certs_->server_cert_file, dir_ + "/server.crt");
    fs::copy_file(certs_->server_key_file, dir_ + "/server.key");
  }
  void TearDown() override {
    server_.reset();
    test_support::RemoveTree(dir_);
  }

  // Writes web.yml (TLS with the copied certificate, plus `extra` lines) and
  // serves it. False when the configuration does not open.
  void Serve(const std::string& tls_extra, const std::string& extra = "") {
    Replace(dir_ + "/web.yml",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + tls_extra + extra);
    Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(dir_ + "/web.yml", kAtOnce);
    ASSERT_TRUE(web.ok()) << web.error().message();
    web_ = *web;
    server_ = std::make_unique<WebServer>(web_, [](ResponseWriter& w, const Request&) { (void)w.Write("hello\n"); });
    ASSERT_NE(server_->port(), 0);
  }

  // Writes through a new file, as deployment tools do, so that no reader
  // sees half a file.
  static void Replace(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new") << text;
    fs::rename(path + ".new", path);
  }
  static void ReplaceWithCopy(const std::string& path, const std::string& from) {
    fs::copy_file(from, path + ".new", fs::copy_options::overwrite_existing);
    fs::rename(path + ".new", path);
  }

  ToolRun Run(std::vector<std::string> argv) const {
    const std::string log = dir_ + "/tool.log";
    fs::remove(log);
    Error e = test_support::RunCommand(argv, std::chrono::seconds(20), log);
    Result<std::string> out = ReadFile(log);
    return {e.ok(), out.ok() ? *out : ""};
  }

  // curl over TLS, trusting `ca`; prints the head and the body.
  ToolRun Curl(const std::string& ca, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-D", "-", "--cacert", ca};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(server_->port()) + "/metrics");
    return Run(argv);
  }

  ToolRun SslClient(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(server_->port()), "-CAfile", certs_->ca_file,
                                     "-verify_return_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv);
  }

  static test_support::TestCerts* certs_;
  static test_support::TestCerts* others_;
  std::string dir_;
  std::shared_ptr<WebConfigWatcher> web_;
  std::unique_ptr<WebServer> server_;
};

test_support::TestCerts* WebTlsTest::certs_ = nullptr;
test_support::TestCerts* WebTlsTest::others_ = nullptr;

TEST_F(WebTlsTest, ClientCertificateModes) {
  enum Client { kNone, kSigned, kRogue };
  struct Case {
    const char* mode;
    bool with_ca;
    bool none, signed_by_ca, rogue;  // whether each client is served
  };
  const Case cases[] = {
      {"NoClientCert", false, true, true, true},
      {"RequestClientCert", false, true, true, true},
      {"RequireAnyClientCert", false, false, true, true},
      {"VerifyClientCertIfGiven", true, true, true, false},
      // The system's roots: our test CA is none of them.
      {"VerifyClientCertIfGiven", false, true, false, false},
      {"RequireAndVerifyClientCert", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    server_.reset();
    Serve(std::string("  client_auth_type: ") + c.mode + "\n" +
          (c.with_ca ? "  client_ca_file: " + certs_->ca_file + "\n" : ""));
    for (Client client : {kNone, kSigned, kRogue}) {
      std::vector<std::string> cert;
      if (client == kSigned) cert = {"--cert", certs_->client_cert_file, "--key", certs_->client_key_file};
      if (client == kRogue) cert = {"--cert", certs_->dir + "/rogue.pem", "--key", certs_->dir + "/rogue.key"};
      const bool want = client == kNone ? c.none : client == kSigned ? c.signed_by_ca : c.rogue;
      ToolRun r = Curl(certs_->ca_file, cert);
      EXPECT_EQ(r.ok, want) << "client " << client << ":\n" << r.output;
      if (want) {
        EXPECT_NE(r.output.find("\r\n\r\nhello\n"), std::string::npos) << r.output;
      }
    }
    // Every mode but the first asks for a certificate; the verifying ones
    // also name the CA they accept.
    ToolRun s = SslClient({"-tls1_2"});
    const bool requested = std::string_view(c.mode) != "NoClientCert";
    EXPECT_EQ(s.output.find("\nClient Certificate Types: ") != std::string::npos, requested) << s.output;
    EXPECT_EQ(s.output.find("Acceptable client certificate CA names\nCN = Tarnix Test CA\n") != std::string::npos,
              c.with_ca)
        << s.output;
  }
}

TEST_F(WebTlsTest, ProtocolVersions) {
  struct Case {
    const char* config;
    std::vector<std::string> client;
    const char* negotiated;  // nullptr: the handshake fails
  };
  const Case cases[] = {
      {"", {"-tls1_3"}, "TLSv1.3"},
      {"", {"-tls1_2"}, "TLSv1.2"},
      {"", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, nullptr},
      {"  min_version: TLS13\n", {"-tls1_2"}, nullptr},
      {"  min_version: TLS13\n", {"-tls1_3"}, "TLSv1.3"},
      {"  max_version: TLS12\n", {"-tls1_3"}, nullptr},
      {"  max_version: TLS12\n", {}, "TLSv1.2"},
      {"  min_version: TLS10\n  max_version: TLS11\n", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "TLSv1\n"},
      {"  min_version: TLS10\n  max_version: TLS11\n", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "TLSv1.1"},
      {"  min_version: TLS10\n  max_version: TLS11\n", {"-tls1_2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " client " + (c.client.empty() ? "" : c.client[0]));
    server_.reset();
    Serve(c.config);
    std::vector<std::string> args = {"-brief"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    ToolRun r = SslClient(args);
    EXPECT_EQ(r.ok, c.negotiated != nullptr) << r.output;
    if (c.negotiated != nullptr) {
      EXPECT_NE(r.output.find(std::string("Protocol version: ") + c.negotiated), std::string::npos) << r.output;
    }
  }
}

TEST_F(WebTlsTest, CipherSuitesAndCurves) {
  Serve("  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n"
        "  curve_preferences: [CurveP384]\n");
  ToolRun r = SslClient({"-brief"});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_NE(r.output.find("Ciphersuite: ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Server Temp Key: ECDH, secp384r1"), std::string::npos) << r.output;
  EXPECT_FALSE(SslClient({"-brief", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}).ok);
  EXPECT_FALSE(SslClient({"-brief", "-groups", "P-256:X25519"}).ok);
}

TEST_F(WebTlsTest, DefaultTls12SuitesHaveForwardSecrecyAndAead) {
  Serve("  max_version: TLS12\n");
  struct Case {
    const char* suite;
    bool ok;
  };
  // The test key is ECDSA, so only the ECDSA forms of the good suites apply.
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},       {"ECDHE-ECDSA-AES256-SHA384", false},
      {"AES128-SHA", false},                   {"AES256-SHA256", false},
      {"AES128-GCM-SHA256", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SslClient({"-brief", "-cipher", c.suite}).ok, c.ok) << c.suite;
  }
}

TEST_F(WebTlsTest, PasswordsAndHeadersOverTls) {
  // bcrypt of "right" at cost 4, written with the $2y$ prefix some tools use.
  Serve("", "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=63072000\n"
            "basic_auth_users:\n  alice: $2y$04$/WwpLebZDcT8Tp5iQC0vwu/mK2Vzs7J95LJjhpt2/vaLcT2nvcV72\n");
  ToolRun none = Curl(certs_->ca_file);
  ToolRun wrong = Curl(certs_->ca_file, {"-u", "alice:wrong"});
  for (const ToolRun& r : {none, wrong}) {
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_NE(r.output.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << r.output;
    // Header names are case-insensitive; the writer sends them canonical.
    EXPECT_NE(r.output.find("Www-Authenticate: Basic\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Strict-Transport-Security: max-age=63072000\r\n"), std::string::npos) << r.output;
  }
  ToolRun right = Curl(certs_->ca_file, {"-u", "alice:right"});
  EXPECT_NE(right.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << right.output;
  EXPECT_NE(right.output.find("Strict-Transport-Security: max-age=63072000\r\n"), std::string::npos);
  EXPECT_NE(right.output.find("\r\n\r\nhello\n"), std::string::npos) << right.output;
}

TEST_F(WebTlsTest, RotatesCertificatesWithoutRestart) {
  Serve("");
  EXPECT_TRUE(Curl(certs_->ca_file).ok);
  // Half a rotation (a new key, the old certificate) is refused; the old
  // pair keeps serving.
  ReplaceWithCopy(dir_ + "/server.key", others_->server_key_file);
  ToolRun half = Curl(certs_->ca_file);
  EXPECT_TRUE(half.ok) << half.output;
  // The whole rotation is picked up by the next connection.
  ReplaceWithCopy(dir_ + "/server.crt", others_->server_cert_file);
  EXPECT_TRUE(Curl(others_->ca_file).ok);
  EXPECT_FALSE(Curl(certs_->ca_file).ok);
  // A broken configuration file keeps the last good one in force.
  Replace(dir_ + "/web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  bogus: 1\n");
  EXPECT_TRUE(Curl(others_->ca_file).ok);
  // Taking TLS away takes a restart: an emptied file keeps it on.
  Replace(dir_ + "/web.yml", "");
  EXPECT_TRUE(Curl(others_->ca_file).ok);
  ToolRun plain = Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(server_->port())});
  EXPECT_NE(plain.output, "hello\n");
}

TEST_F(WebTlsTest, StartUpErrorsNameTheFile) {
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  std::ofstream(dir_ + "/garbage.pem") << "not a certificate\n";
  struct Case {
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
       "tls_server_config.cert_file " + dir_ + "/garbage.pem: no usable PEM certificate"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: garbage.pem\n",
       "tls_server_config.key_file " + dir_ + "/garbage.pem: no usable unencrypted PEM private key"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: " + certs_->dir + "/encrypted.key\n",
       "encrypted.key: no usable unencrypted PEM private key"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: " + others_->server_key_file + "\n",
       "does not belong to the certificate in " + dir_ + "/server.crt"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
       "tls_server_config.client_ca_file " + dir_ + "/garbage.pem: no usable PEM CA certificate"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: missing.pem\n",
       "tls_server_config.client_ca_file: open " + dir_ + "/missing.pem: no such file or directory"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "tls_server_config.cipher_suites: TLS_RSA_WITH_RC4_128_SHA is not available"},
  };
  for (const Case& c : cases) {
    Replace(dir_ + "/web.yml", c.config);
    Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(dir_ + "/web.yml");
    ASSERT_FALSE(web.ok()) << c.config;
    EXPECT_NE(web.error().message().find(c.want), std::string::npos)
        << "want: " << c.want << "\ngot:  " << web.error().message();
    EXPECT_EQ(web.error().message().rfind("web config " + dir_ + "/web.yml: ", 0), 0u) << web.error().message();
  }
}

}  // namespace
}  // namespace platform::http
