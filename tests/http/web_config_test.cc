// The web configuration reader, basic auth and the handler wrapper, without
// TLS connections (those are in web_tls_test.cc).
#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/file.h"
#include "platform/http/basic_auth.h"
#include "platform/http/web_config.h"
#include "platform/http/web_config_watcher.h"
#include "platform/log/log.h"
#include "tests/support/hostile_files.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace platform::http {
namespace {

// These tests rewrite the files faster than connections may trigger
// re-reads in service.
constexpr std::chrono::milliseconds kAtOnce{0};

// A real bcrypt hash at the lowest cost, so tests stay fast.
std::string Bcrypt(const std::string& password, const char* prefix = "$2b$") {
  // With a null random source the library draws the salt's random bytes itself, so two calls with
  // the same password return different hashes. Tests that change a user's hash while the password
  // stays the same rely on that.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof(salt)), nullptr);
  // crypt_data is a large struct, so it goes on the heap, and make_unique zeroes it, as crypt_r
  // needs before first use. The result of crypt_r points into this buffer; the returned string is
  // copied from it before the buffer is freed.
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

// Right in form only: 7 characters of prefix and cost plus 53 letters make the 60 of a bcrypt
// hash. It serves where a hash is only parsed and no password is checked against it.
const std::string kSomeHash = "$2y$10$" + std::string(53, 'a');

TEST(WebConfigTest, ReadsEveryKey) {
  Result<WebConfig> c = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: certs/server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.pem\n"
      "  min_version: TLS11\n"
      "  max_version: TLS12\n"
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
      "  curve_preferences:\n"
      "    - X25519\n"
      "    - CurveP521\n"
      "http_server_config:\n"
      "  headers:\n"
      "    strict-transport-security: max-age=31536000\n"
      "    X-Content-Type-Options: NoSniff\n"
      "    X-Frame-Options: sameorigin\n"
      "    X-XSS-Protection: 1; mode=block\n"
      "    Content-Security-Policy: default-src 'self'\n"
      "basic_auth_users:\n"
      "  alice: " + kSomeHash + "\n",
      "/etc/tarnix");
  // Both ASSERTs guard what follows: c and then c->tls are dereferenced, so the test has to stop
  // here if either is missing.
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->tls.has_value());
  const TlsServerConfig& t = *c->tls;
  // Relative names are joined to the folder given as the second argument: certs/server.crt becomes
  // /etc/tarnix/certs/server.crt. The key file starts with a slash and stays as written.
  EXPECT_EQ(t.cert_file, "/etc/tarnix/certs/server.crt");
  EXPECT_EQ(t.key_file, "/abs/server.key");
  EXPECT_EQ(t.client_ca_file, "/etc/tarnix/ca.pem");
  EXPECT_EQ(t.client_auth_type, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(t.min_version, TlsVersion::kTls11);
  EXPECT_EQ(t.max_version, TlsVersion::kTls12);
  EXPECT_EQ(t.cipher_suites,
            (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"}));
  EXPECT_EQ(t.curve_preferences, (std::vector<std::string>{"X25519", "CurveP521"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Names come back in canonical case, whatever the file used: strict-transport-security gains its
  // capitals and X-XSS-Protection becomes X-Xss-Protection. Values keep their spelling, such as
  // NoSniff, and the pairs keep the order of the file.
  EXPECT_EQ(c->headers, (Pairs{{"Strict-Transport-Security", "max-age=31536000"},
                               {"X-Content-Type-Options", "NoSniff"},
                               {"X-Frame-Options", "sameorigin"},
                               {"X-Xss-Protection", "1; mode=block"},
                               {"Content-Security-Policy", "default-src 'self'"}}));
  EXPECT_EQ(c->basic_auth_users, (std::map<std::string, std::string>{{"alice", kSomeHash}}));
}

TEST(WebConfigTest, DefaultsAndPlainHttp) {
  struct Case {
    const char* text;
    bool tls;
  };
  // No text, only a comment, an empty document, a section without a value and sections with empty
  // maps all parse without error and mean plain HTTP. Only a section that names both files turns
  // TLS on.
  const Case cases[] = {
      {"", false},
      {"# nothing configured\n", false},
      {"---\n", false},
      {"tls_server_config:\n", false},
      {"tls_server_config: {}\nbasic_auth_users: {}\nhttp_server_config: {headers: {}}\n", false},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n", true},
      // Without a CA: the system's roots check a certificate that is offered.
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: VerifyClientCertIfGiven\n",
       true},
  };
  for (const Case& c : cases) {
    Result<WebConfig> got = ParseWebConfig(c.text, "");
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->tls.has_value(), c.tls) << c.text;
    EXPECT_TRUE(got->headers.empty());
    EXPECT_TRUE(got->basic_auth_users.empty());
    if (c.tls) {
      EXPECT_EQ(got->tls->cert_file, "a.crt");  // no folder to resolve against
      EXPECT_TRUE(got->tls->client_ca_file.empty());
      // Neither version is set in these cases, so these are the defaults: TLS 1.2 up to TLS 1.3.
      EXPECT_EQ(got->tls->min_version, TlsVersion::kTls12);
      EXPECT_EQ(got->tls->max_version, TlsVersion::kTls13);
    }
  }
}

TEST(WebConfigTest, RejectsWhatCannotWorkNamingTheKey) {
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  struct Case {
    std::string text;
    std::string want;  // part of the error
  };
  // Each text has one thing wrong, and `want` is only the telling part of the message, so wording
  // around it may change. Errors about one key carry its full path and line. A case with only
  // max_version TLS11 fails because the default minimum, TLS12, would lie above it.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cert: x\n", "tls_server_config.cert (line 4): unknown key"},
      {"tls_config: {}\n", "tls_config (line 1): unknown key"},
      {"http_server_config:\n  http2: true\n", "http_server_config.http2 (line 2): unknown key"},
      {"- a\n- b\n", "must be a map"},
      {"a: [\n", "not valid YAML"},
      {tls + "  key_file: c.key\n", "tls_server_config.key_file (line 4): appears twice"},
      {"tls_server_config:\n  key_file: a.key\n", "cert_file is missing"},
      {"tls_server_config:\n  cert_file: a.crt\n", "key_file is missing"},
      {"tls_server_config:\n  cert_file: [a, b]\n  key_file: b\n", "tls_server_config.cert_file (line 2): must be a single value"},
      {tls + "  client_auth_type: RequireClientCert\n", "client_auth_type (line 4): unknown value \"RequireClientCert\""},
      {tls + "  client_ca_file: ca.pem\n", "client_ca_file is set but client_auth_type does not ask"},
      {tls + "  client_ca_file: ca.pem\n  client_auth_type: NoClientCert\n", "does not ask for client certificates"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "client_ca_file must name the CA"},
      {tls + "  min_version: TLS1.2\n", "min_version (line 4): unknown version \"TLS1.2\"; use one of TLS10"},
      {tls + "  max_version: tls13\n", "max_version (line 4): unknown version"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"},
      {tls + "  max_version: TLS11\n", "min_version defaults to TLS12"},
      {tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n", "unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {tls + "  cipher_suites: TLS_RSA_WITH_AES_128_GCM_SHA256\n", "cipher_suites (line 4): must be a list"},
      {tls + "  curve_preferences: [P-256]\n", "unknown curve \"P-256\""},
      {tls + "  curve_preferences: [X25519, X25519]\n", "curve X25519 appears twice"},
      {"http_server_config:\n  headers:\n    Server: x\n", "headers.Server (line 3): this header cannot be configured"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n", "value \"sniff\" is not allowed; use nosniff"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n", "use deny or sameorigin"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: deny\n", "appears twice"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n", "control character"},
      {"http_server_config:\n  headers:\n    Strict-Transport-Security:\n", "has no value"},
      {"basic_auth_users:\n  bob: hunter2\n", "basic_auth_users.bob (line 2): is not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $1$abc$def\n", "is not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + kSomeHash + "\n", "cannot hold \":\""},
      {"basic_auth_users: [a]\n", "basic_auth_users (line 1): must be a map"},
  };
  for (const Case& c : cases) {
    // None of the failures depends on a file being there: the certificate names are made up, and
    // the errors come from the text alone.
    Result<WebConfig> got = ParseWebConfig(c.text, "/etc");
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.text << "\nwant: " << c.want << "\ngot:  " << got.error().message();
  }
  // The value of a user may be a password written in the clear by mistake.
  Result<WebConfig> got = ParseWebConfig("basic_auth_users:\n  bob: hunter2\n", "");
  // The error has to say which user is wrong without repeating the value, since start-up errors
  // and logs are read by more people than the file is.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
}

TEST(WebConfigTest, LoadResolvesAgainstTheFilesFolderAndNamesTheFile) {
  Result<std::string> dir = test_support::MakeTempDir("webcfg-");
  ASSERT_TRUE(dir.ok());
  // The loader takes the folder to resolve against from this path, so the expected names below
  // start with the temporary folder.
  const std::string path = *dir + "/web.yml";
  std::ofstream(path) << "tls_server_config:\n  cert_file: server.crt\n  key_file: ../keys/server.key\n";
  Result<WebConfig> c = LoadWebConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->tls->cert_file, *dir + "/server.crt");
  // The name is joined as text: the ".." stays in the result and is not folded away.
  EXPECT_EQ(c->tls->key_file, *dir + "/../keys/server.key");

  Result<WebConfig> missing = LoadWebConfig(*dir + "/nope.yml");
  ASSERT_FALSE(missing.ok());
  // The path appears twice: first as the prefix that LoadWebConfig puts on its errors, then in the
  // message of the failed open.
  EXPECT_EQ(missing.error().message(),
            "web config " + *dir + "/nope.yml: open " + *dir + "/nope.yml: no such file or directory");
  std::ofstream(path) << "tls_server_config: 3\n";
  Result<WebConfig> bad = LoadWebConfig(path);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the file name, followed by the key and its line.
  EXPECT_EQ(bad.error().message().rfind("web config " + path + ": tls_server_config (line 1): ", 0), 0u)
      << bad.error().message();
  test_support::RemoveTree(*dir);
}

TEST(WebConfigTest, TheExampleFileReads) {
  // TARNIX_SOURCE_DIR is a macro that has to hold the root of the source tree as a string literal;
  // the example is read from there, not from a copy.
  const std::string path = std::string(TARNIX_SOURCE_DIR) + "/examples/web-config.yml";
  Result<WebConfig> c = LoadWebConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->tls.has_value());
  EXPECT_EQ(c->tls->cert_file, std::string(TARNIX_SOURCE_DIR) + "/examples/tarnix_exporter.crt");
  // Stops the test when the user is gone, because at() below would throw. The next check ties the
  // hash in the example to the password "change-me", so changing one without the other fails here.
  ASSERT_EQ(c->basic_auth_users.count("prometheus"), 1u);
  EXPECT_TRUE(BcryptMatches("change-me", c->basic_auth_users.at("prometheus")));
}

TEST(BasicAuthTest, BcryptHashForms) {
  EXPECT_TRUE(IsBcryptHash(kSomeHash));
  // Each string breaks the form in one place: an unknown prefix, a cost below 04, a cost above 31,
  // 59 characters in place of 60, a character outside bcrypt's alphabet, a cost that is not a
  // number, and no hash at all.
  for (const std::string& bad :
       {std::string("$2x$10$") + std::string(53, 'a'), "$2y$03$" + std::string(53, 'a'),
        "$2y$32$" + std::string(53, 'a'), "$2y$10$" + std::string(52, 'a'), "$2y$10$" + std::string(52, 'a') + "!",
        "$2y$1a$" + std::string(53, 'a'), std::string("plain password")}) {
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
  }
  // The three prefixes operators' tools write, checked through crypt_r.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    // The password holds a colon and a space, which must reach the hash unchanged.
    const std::string hash = Bcrypt("s3cret:with colon", prefix);
    ASSERT_EQ(hash.substr(0, 4), prefix);
    EXPECT_TRUE(IsBcryptHash(hash)) << hash;
    EXPECT_TRUE(BcryptMatches("s3cret:with colon", hash)) << hash;
    EXPECT_FALSE(BcryptMatches("s3cret:with colo", hash)) << hash;
    // The explicit length 19 keeps the NUL and the x after the 17 characters of the real password.
    // crypt_r takes a C string and would stop at the NUL, so a match on its result alone would
    // accept this longer password.
    EXPECT_FALSE(BcryptMatches(std::string("s3cret:with colon\0x", 19), hash)) << hash;
  }
  // bcrypt reads 72 bytes: a longer password must not match on its start.
  const std::string long_password(kBcryptMaxPasswordBytes, 'p');
  // Exactly at the limit, so it still matches. With "extra" behind it bcrypt would read the same
  // leading bytes and produce the same hash, so the refusal has to come from a check of the
  // length.
  const std::string hash = Bcrypt(long_password);
  EXPECT_TRUE(BcryptMatches(long_password, hash));
  EXPECT_FALSE(BcryptMatches(long_password + "extra", hash));
}

TEST(BasicAuthTest, ParsesTheAuthorizationHeader) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  // The scheme is matched without regard to case, and spaces around the encoded part are skipped.
  // An empty user name is accepted, but a missing colon is not. The bad length case adds one "="
  // to 16 valid characters, and 17 is not a multiple of four.
  const Case cases[] = {
      {"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"basic  YWxpY2U6czNjcmV0 ", true, "alice", "s3cret"},
      {"Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},  // only the first ':' splits
      {"Basic OnB3", true, "", "pw"},
      {"Basic YWxpY2U=", false, "", ""},  // no ':'
      {"Bearer YWxpY2U6czNjcmV0", false, "", ""},
      {"Basic YWxpY2U6czNjcmV0=", false, "", ""},  // bad length
      {"Basic YWx*Y2U6czNjcmV0", false, "", ""},
      {"Basic ", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string user, password;
    EXPECT_EQ(ParseBasicAuthorization(c.header, &user, &password), c.ok) << c.header;
    // The two outputs are compared only after success; a refused header promises nothing about
    // them.
    if (c.ok) {
      EXPECT_EQ(user, c.user) << c.header;
      EXPECT_EQ(password, c.password) << c.header;
    }
  }
}

TEST(BasicAuthTest, CachesSuccessesOnlyPerUserAndHash) {
  // Counts the calls that reach bcrypt. The cache takes its slow check as a function, so the test
  // can tell an answer from the cache from a computed one.
  int slow_checks = 0;
  BasicAuthCache cache([&](std::string_view password, const std::string& hash) {
    ++slow_checks;
    return BcryptMatches(password, hash);
  });
  const std::string hash = Bcrypt("right");
  EXPECT_TRUE(cache.Check("alice", hash, "right"));
  EXPECT_TRUE(cache.Check("alice", hash, "right"));
  EXPECT_TRUE(cache.Check("alice", hash, "right"));
  // Three checks, one computation: the first success is stored and answers the next two.
  EXPECT_EQ(slow_checks, 1);
  // A wrong password is never answered from the cache, nor cached.
  EXPECT_FALSE(cache.Check("alice", hash, "wrong"));
  EXPECT_FALSE(cache.Check("alice", hash, "wrong"));
  EXPECT_FALSE(cache.Check("alice", hash, "righ"));
  // One call so far plus three wrong guesses makes four. The repeated "wrong" was computed twice,
  // so failures leave nothing behind, and "righ" shows that the start of a cached password is not
  // enough.
  EXPECT_EQ(slow_checks, 4);
  // Another user with the same hash, or the same user with a new hash, pays again.
  const std::string rotated = Bcrypt("right");
  // The password is right in both calls, yet each is computed, which takes the count from 4 to 6.
  // An entry therefore belongs to the user and the hash together, and a success for alice says
  // nothing about bob.
  EXPECT_TRUE(cache.Check("bob", hash, "right"));
  EXPECT_TRUE(cache.Check("alice", rotated, "right"));
  EXPECT_EQ(slow_checks, 6);
  // The three entries are alice with the first hash, bob with the first hash, and alice with the
  // rotated one.
  EXPECT_EQ(cache.SizeForTesting(), 3u);
  // Keeps only entries whose user still has that same hash: bob is gone from the map and alice's
  // first hash is outdated, so one entry is left. It still answers the next check, and the count
  // stays at 6.
  cache.Retain({{"alice", rotated}});
  EXPECT_EQ(cache.SizeForTesting(), 1u);
  EXPECT_TRUE(cache.Check("alice", rotated, "right"));
  EXPECT_EQ(slow_checks, 6);
}

// A watcher over a file in a temporary folder.
class WatcherTest : public ::testing::Test {
 protected:
  // Only the folder is made here, not the file, so a test can also open a path where nothing
  // exists.
  void SetUp() override {
    Result<std::string> dir = test_support::MakeTempDir("webcfg-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = dir_ + "/web.yml";
  }
  void TearDown() override { test_support::RemoveTree(dir_); }

  // Rewrites the file so that its stamp surely changes (a new inode).
  void Write(const std::string& text) {
    // The new text is written beside the target and then renamed over it, so a reader sees the old
    // file or the new one, never a half-written mix. The stream is a temporary: it is flushed and
    // closed at the end of its statement, before the rename.
    const std::string tmp = path_ + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path_);
  }

  // Answers one request through the wrapped handler.
  RecordingResponseWriter Get(const Handler& h, const std::string& authorization = "") {
    // No socket is involved: the request is built by hand and the answer is kept in the recording
    // writer. The method touches no member of the fixture, so several threads may call it at once.
    // An empty `authorization` sends no such header at all.
    Request r;
    r.method = "GET";
    r.path = r.target = "/metrics";
    r.remote_addr = "127.0.0.1:5555";
    if (!authorization.empty()) r.headers.emplace_back("authorization", authorization);
    RecordingResponseWriter w;
    h(w, r);
    return w;
  }

  // Builds the header value for "user:password" by encoding it as base64, three bytes to four
  // characters.
  static std::string Basic(const std::string& s) {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Reads past the end give 0, so the last group can be built like the others when one or two
    // bytes are missing.
    auto byte = [&](size_t i) -> uint32_t { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
      const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      // Padding stands in for the missing bytes. "alice:pw" has 8 bytes, so its third group holds
      // two of them and ends in one "="; "alice:" has 6 and needs none.
      out += i + 1 < s.size() ? kB64[(n >> 6) & 63] : '=';
      out += i + 2 < s.size() ? kB64[n & 63] : '=';
    }
    return "Basic " + out;
  }

  std::string dir_, path_;
};

TEST_F(WatcherTest, AsksEveryPathForAUserAndAddsTheHeaders) {
  Write("http_server_config:\n  headers:\n    X-Frame-Options: deny\n    Content-Security-Policy: default-src 'none'\n"
        "basic_auth_users:\n  alice: " + Bcrypt("right") + "\n  bob: " + Bcrypt("other", "$2y$") + "\n");
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_TRUE(web.ok()) << web.error().message();
  int reached = 0;
  Handler h = (*web)->Wrap([&](ResponseWriter& w, const Request&) {
    ++reached;
    w.SetHeader("Content-Security-Policy", "default-src 'self'");  // the handler's own value wins
    (void)w.Write("ok");
  });

  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"", 401},
      {Basic("alice:wrong"), 401},
      {Basic("carol:right"), 401},  // unknown user
      {Basic("alice:"), 401},
      {"Basic !!!", 401},
      {Basic("bob:right"), 401},  // another user's password
      {Basic("alice:right"), 200},
      {Basic("bob:other"), 200},
  };
  for (const Case& c : cases) {
    RecordingResponseWriter w = Get(h, c.authorization);
    EXPECT_EQ(w.Status(), c.status) << c.authorization;
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "deny") << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(w.headers().Get("WWW-Authenticate"), "Basic");
      EXPECT_EQ(w.Body(), "Unauthorized\n");
      EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "default-src 'none'");
    } else {
      EXPECT_EQ(w.Body(), "ok");
      EXPECT_FALSE(w.headers().Has("WWW-Authenticate"));
      EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "default-src 'self'");
    }
  }
  EXPECT_EQ(reached, 2);
}

TEST_F(WatcherTest, FailedLoginLogsTheUserNeverThePassword) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("right") + "\n");
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_TRUE(web.ok()) << web.error().message();
  Handler h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  ASSERT_TRUE(log::Configure("debug", "logger:stderr").ok());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get(h, Basic("alice:Pa55-wrong")).Status(), 401);
  EXPECT_EQ(Get(h, Basic("mallory:Pa55-guess")).Status(), 401);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log::Configure("info", "logger:stderr").ok());
  EXPECT_NE(log.find("level=debug"), std::string::npos) << log;
  EXPECT_NE(log.find("for user \\\"alice\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("for user \\\"mallory\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Pa55"), std::string::npos) << log;
}

TEST_F(WatcherTest, PicksUpChangesAndKeepsTheLastGoodFileOnABrokenOne) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("one") + "\n");
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_TRUE(web.ok()) << web.error().message();
  Handler h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  EXPECT_EQ(Get(h, Basic("alice:one")).Status(), 200);

  // Rotated password: the old one stops working at once.
  Write("basic_auth_users:\n  alice: " + Bcrypt("two") + "\n");
  EXPECT_EQ(Get(h, Basic("alice:one")).Status(), 401);
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);

  // A broken file: the last good configuration stays, one error per change.
  ::testing::internal::CaptureStderr();
  Write("basic_auth_users:\n  alice: two\n");
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);
  EXPECT_EQ((*web)->TlsContext(), nullptr);
  std::filesystem::remove(path_);
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("basic_auth_users.alice (line 2): is not a bcrypt hash"), std::string::npos) << log;
  EXPECT_NE(log.find("no such file or directory"), std::string::npos) << log;
  size_t errors = 0;
  for (size_t at = log.find("level=error"); at != std::string::npos; at = log.find("level=error", at + 1)) ++errors;
  EXPECT_EQ(errors, 2u) << log;

  EXPECT_FALSE((*web)->LastReloadSuccessful());
  Write("basic_auth_users:\n  alice: " + Bcrypt("three") + "\n");
  EXPECT_EQ(Get(h, Basic("alice:three")).Status(), 200);
  EXPECT_TRUE((*web)->LastReloadSuccessful());
}

TEST_F(WatcherTest, ReReadNeverLowersSecurity) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string secure = "tls_server_config:\n  cert_file: " + certs->server_cert_file + "\n  key_file: " +
                             certs->server_key_file + "\nbasic_auth_users:\n  alice: " + Bcrypt("pw") + "\n";
  Write(secure);
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_TRUE(web.ok()) << web.error().message();
  Handler h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });

  // Emptied, half-written, or a deliberate edit: each would take TLS or the
  // users away, and each keeps what is in force.
  const std::string lowering[] = {
      "",
      "tls_server_config:\n  cert_file: " + certs->server_cert_file + "\n  key_file: " + certs->server_key_file + "\n",
      "basic_auth_users:\n  alice: " + Bcrypt("pw") + "\n",
  };
  for (const std::string& text : lowering) {
    ::testing::internal::CaptureStderr();
    Write(text);
    EXPECT_EQ(Get(h).Status(), 401) << text;
    EXPECT_NE((*web)->TlsContext(), nullptr) << text;
    EXPECT_FALSE((*web)->LastReloadSuccessful()) << text;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("restart the exporter"), std::string::npos) << log;
  }
  // A forced re-read (SIGHUP) follows the same rule, and takes a good file.
  EXPECT_FALSE((*web)->Reload().ok());
  Write(secure);
  EXPECT_TRUE((*web)->Reload().ok());
  EXPECT_TRUE((*web)->LastReloadSuccessful());
  EXPECT_EQ(Get(h, Basic("alice:pw")).Status(), 200);
  certs->Remove();
}

TEST_F(WatcherTest, ConnectionsTriggerAtMostOneRereadPerInterval) {
  Write("basic_auth_users:\n  alice: " + Bcrypt("one") + "\n");
  // An interval no test outlasts: what happens within it is certain.
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, std::chrono::hours(1));
  ASSERT_TRUE(web.ok()) << web.error().message();
  Handler h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  ::testing::internal::CaptureStderr();
  // The first change after a quiet time is read at once...
  Write("basic_auth_users:\n  alice: " + Bcrypt("two") + "\n");
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);
  // ...the next ones wait for the interval, however many connections come.
  Write("basic_auth_users:\n  alice: " + Bcrypt("three") + "\n");
  for (int i = 0; i < 50; ++i) (void)(*web)->TlsContext();
  EXPECT_EQ(Get(h, Basic("alice:two")).Status(), 200);
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t reads = 0;
  for (size_t at = log.find("read again"); at != std::string::npos; at = log.find("read again", at + 1)) ++reads;
  EXPECT_EQ(reads, 1u) << log;
  // SIGHUP is no connection: it reads at once.
  EXPECT_TRUE((*web)->Reload().ok());
  EXPECT_EQ(Get(h, Basic("alice:three")).Status(), 200);

  // With a short interval, a change that came within it is read at the
  // first look after it.
  web = WebConfigWatcher::Open(path_, std::chrono::milliseconds(100));
  ASSERT_TRUE(web.ok()) << web.error().message();
  h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  Write("basic_auth_users:\n  alice: " + Bcrypt("four") + "\n");
  EXPECT_EQ(Get(h, Basic("alice:four")).Status(), 200);
  Write("basic_auth_users:\n  alice: " + Bcrypt("five") + "\n");
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = Get(h, Basic("alice:five")).Status() == 200;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
}

// The configuration file and each file it names, replaced by what must never
// be read: refused at start-up naming the file and the limit, and on a
// re-read the last good configuration stays in force.
TEST_F(WatcherTest, RefusesFilesThatAreNoRegularFileOrTooLarge) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string cert = dir_ + "/server.crt", key = dir_ + "/server.key", ca = dir_ + "/ca.crt";
  struct Role {
    std::string path;
    std::string key;  // the configuration's key that names it, "" for the file itself
    size_t limit;
  } roles[] = {{path_, "", kMaxFileBytes},
               {cert, "cert_file", kMaxCertificateFileBytes},
               {key, "key_file", kMaxFileBytes},
               {ca, "client_ca_file", kMaxCertificateFileBytes}};
  const std::string good = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n";
  auto restore = [&] {
    for (const Role& r : roles) std::filesystem::remove_all(r.path);
    std::filesystem::copy_file(certs->server_cert_file, cert);
    std::filesystem::copy_file(certs->server_key_file, key);
    std::filesystem::copy_file(certs->ca_file, ca);
    Write(good);
  };
  for (const test_support::HostileFile& hostile : test_support::HostileFiles()) {
    for (const Role& r : roles) {
      SCOPED_TRACE(hostile.kind + " as " + r.path);
      const std::string want =
          (r.key.empty() ? "" : "tls_server_config." + r.key + ": ") + "read " + r.path + ": " + hostile.Refusal(r.limit);
      restore();
      ASSERT_TRUE(test_support::PlaceHostileFile(hostile, r.path).ok());
      Result<std::shared_ptr<WebConfigWatcher>> refused = WebConfigWatcher::Open(path_, kAtOnce);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().message().find(want), std::string::npos) << refused.error().message();

      restore();
      Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
      ASSERT_TRUE(web.ok()) << web.error().message();
      const std::shared_ptr<boost::asio::ssl::context> in_force = (*web)->TlsContext();
      ASSERT_TRUE(test_support::PlaceHostileFile(hostile, r.path).ok());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ((*web)->TlsContext(), in_force);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE((*web)->LastReloadSuccessful());
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
  }
  certs->Remove();
}

TEST_F(WatcherTest, ServesThreadsWhileTheFileChanges) {
  // Two hashes of one password: every rewrite is a new configuration, and
  // every request must still get in.
  const std::string files[] = {"basic_auth_users:\n  alice: " + Bcrypt("pw") + "\n",
                               "basic_auth_users:\n  alice: " + Bcrypt("pw", "$2y$") + "\n"};
  Write(files[0]);
  Result<std::shared_ptr<WebConfigWatcher>> web = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_TRUE(web.ok()) << web.error().message();
  Handler h = (*web)->Wrap([](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (Get(h, Basic("alice:pw")).Status() != 200) ++refused;
        (void)(*web)->TlsContext();
      }
    });
  }
  for (int i = 0; i < 20; ++i) Write(files[i % 2]);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(WatcherTest, StartUpErrorsNameTheFile) {
  Result<std::shared_ptr<WebConfigWatcher>> missing = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(path_ + ": no such file or directory"), std::string::npos);
  Write("tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n");
  Result<std::shared_ptr<WebConfigWatcher>> no_cert = WebConfigWatcher::Open(path_, kAtOnce);
  ASSERT_FALSE(no_cert.ok());
  EXPECT_NE(no_cert.error().message().find("tls_server_config.cert_file: open " + dir_ +
                                           "/none.crt: no such file or directory"),
            std::string::npos)
      << no_cert.error().message();
}

}  // namespace
}  // namespace platform::http
