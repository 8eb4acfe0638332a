// Hostile peers and stuck nodes, against the real binary: the password never
// leaves in clear text, every path has a deadline, a client that leaves
// stops its node work, other paths cannot take the scrape's slots, and
// signals and a shutdown with a stuck node end the way an operator expects.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sanitizers.h"
#include "tests/exporter/test_util.h"
#include "tests/support/test_certs.h"
#include "tests/harness/harness.h"

namespace exporter_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kActivityPattern[] = "(?is)SELECT activity_type.*";

// How late an answer or an exit may come beyond its bound: sanitizer builds
// run the exporter several times slower.
#ifdef TARNIX_SANITIZED
constexpr std::chrono::milliseconds kSlack(3000);
#else
constexpr std::chrono::milliseconds kSlack(0);
#endif

// A master aggregator whose activity statement never answers, nor, when
// asked, its status statement.
simnode::Scenario HungSamplesScenario(bool hang_status = false) {
  simnode::Scenario s = RoleScenario("self", "3306");
  simnode::Response hang = TextResult({"activity_type"}, {});
  hang.hang = true;
  EXPECT_TRUE(s.AddPattern(kActivityPattern, hang).ok());
  simnode::Response status = TextResult({"Variable_name", "Value"}, {{"Uptime", "1"}});
  status.hang = hang_status;
  s.AddExact("SHOW STATUS EXTENDED", status);
  return s;
}

// A connection that sends one request and then neither reads nor closes
// until told to.
class Client {
 public:
  Client(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool sent() const { return sent_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

std::map<std::string, std::string> Env(int port) { return {{"DATA_SOURCE_NAME", DsnFor(port)}}; }

// Every login step that could hand the node the password: the clear-text
// switch, the SHA-256 plugins' RSA exchange with a key the node sends itself,
// and a TLS setting met by a node that offers no TLS. The node gets nothing
// on /metrics, /probe and an auth_module; the log says why, without the
// password. A key the operator gave in the option file logs in.
TEST(HostilePeers, PasswordRevealingLoginsAreRefusedOnEveryPath) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  struct Case {
    const char* plugin;
    const char* params;
    const char* logged;
  } cases[] = {
      {"mysql_clear_password", "", "mysql_clear_password"},
      {"mysql_clear_password", "?allowCleartextPasswords=true", "mysql_clear_password"},
      {"caching_sha2_password", "", "serverPubKey"},
      {"sha256_password", "?allowCleartextPasswords=true", "serverPubKey"},
      {"mysql_clear_password", "?tls=skip-verify&allowCleartextPasswords=true", "offers no TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + c.params);
    simnode::Scenario s = RoleScenario(std::nullopt, "3306");
    s.SetAuthSwitch(c.plugin);
    s.SetRefuseTls(true);
    simnode::ServerOptions options;
    options.tls.cert_file = certs->server_cert_file;
    options.tls.key_file = certs->server_key_file;
    simnode::Server node(std::move(s), options);
    ASSERT_TRUE(node.Start().ok());
    const std::string target = "127.0.0.1:" + std::to_string(node.port());
    const std::string cnf = certs->dir + "/exporter.cnf";
    const std::string key_file = certs->dir + "/node_key.pem";
    std::ofstream(key_file) << node.PublicKeyPem();
    std::ofstream(cnf) << "[client]\nuser = " << kUser << "\npassword = `" << kPassword
                       << "`\n[client.peer]\nuser = " << kUser << "\npassword = `" << kPassword
                       << "`\n[client.keyed]\nuser = " << kUser << "\npassword = `" << kPassword
                       << "`\nserver-public-key-path = " << key_file << "\n";

    harness::ExporterProcess exporter;
    ASSERT_TRUE(exporter.Start({"--probe.allowed-targets=127.0.0.1/32", "--config.my-cnf=" + cnf},
                               {{"DATA_SOURCE_NAME", DsnFor(node.port()) + c.params}}));
    for (const std::string& path : {std::string("/metrics"), "/probe?target=" + target,
                                    "/probe?target=" + target + "&auth_module=client.peer"}) {
      harness::HttpResponse r = harness::HttpGet(exporter.port(), path);
      ASSERT_EQ(r.status, 200) << path << r.error;
      EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 0.0) << path;
    }
    EXPECT_EQ(node.PasswordsSeenInClear(), 0u);
    EXPECT_EQ(node.PasswordsDecrypted(), 0u);
    if (std::string(c.plugin) != "mysql_clear_password") {
      harness::HttpResponse r =
          harness::HttpGet(exporter.port(), "/probe?target=" + target + "&auth_module=client.keyed");
      EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0) << exporter.Stderr();
    }
    exporter.Stop();
    const std::string log = exporter.Stderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
  certs->Remove();
}

TEST(HostilePeers, EveryNodePathHasADeadlineByDefault) {
  simnode::Scenario s(kUser, kPassword);
  s.SetBlackHole(true);
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, Env(node.port())));

  // Without the scrape-timeout header, as Prometheus' service discovery and
  // scripts call: each answers by the default --scrape.timeout of 30 s.
  const Clock::time_point start = Clock::now();
  std::vector<std::future<harness::HttpResponse>> answers;
  for (const char* path : {"/metrics", "/roleport", "/discovery"}) {
    answers.push_back(std::async(std::launch::async, [&exporter, path] {
      return harness::HttpRequest(exporter.port(), "GET", path, {}, 45s);
    }));
  }
  for (auto& a : answers) {
    harness::HttpResponse r = a.get();
    EXPECT_NE(r.status, 0) << r.error;
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 33s + kSlack);
}

TEST(HostilePeers, ClientsThatLeaveReleaseTheirNodeConnections) {
  simnode::Scenario s = HungSamplesScenario(/*hang_status=*/true);
  simnode::Response hang_nodes = TextResult({"id"}, {});
  hang_nodes.hang = true;
  ASSERT_TRUE(s.AddPattern("(?is)SELECT .*FROM information_schema.mv_nodes.*", hang_nodes).ok());
  simnode::Server node(std::move(s));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, Env(node.port())));

  for (const char* path : {"/samples", "/discovery", "/metrics"}) {
    SCOPED_TRACE(path);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Client>(exporter.port(), path));
      ASSERT_TRUE(clients.back()->sent());
    }
    ASSERT_TRUE(node.WaitForConnectionsOpenNow(5, 5s)) << node.ConnectionsOpenNow();
    for (auto& c : clients) c->Close();
    EXPECT_TRUE(node.WaitForConnectionsOpenNow(0, 2s + kSlack)) << node.ConnectionsOpenNow() << " still open";
  }
}

TEST(HostilePeers, OtherPathsCannotTakeTheScrapesSlots) {
  simnode::Server own(HungSamplesScenario());
  ASSERT_TRUE(own.Start().ok());
  simnode::Scenario silent(kUser, kPassword);
  silent.SetBlackHole(true);
  simnode::Server hung(std::move(silent));
  ASSERT_TRUE(hung.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--probe.allowed-targets=127.0.0.1/32"}, Env(own.port())));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 45; ++i) {
    clients.push_back(std::make_unique<Client>(exporter.port(), "/samples"));
    clients.push_back(
        std::make_unique<Client>(exporter.port(), "/probe?target=127.0.0.1:" + std::to_string(hung.port())));
  }
  std::this_thread::sleep_for(1s);
  harness::HttpResponse r = harness::HttpGet(exporter.port(), "/metrics");
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_http_requests_rejected_total{class=\"metrics\"}"), 0.0);
  EXPECT_GE(SeriesValue(r.body, "tarnix_exporter_http_requests_rejected_total{class=\"samples\"}").value_or(0),
            37.0);
  EXPECT_GE(SeriesValue(r.body, "tarnix_exporter_http_requests_rejected_total{class=\"probe\"}").value_or(0), 5.0);
}

TEST(HostilePeers, ShutdownEndsWhateverTheNodeDoes) {
  simnode::Server node(HungSamplesScenario());
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.shutdown-timeout=2s", "--samples.timeout=0s"}, Env(node.port())));
  Client stuck(exporter.port(), "/samples");
  ASSERT_TRUE(node.WaitForConnectionsOpenNow(1, 5s));

  const Clock::time_point start = Clock::now();
  ASSERT_EQ(::kill(exporter.pid(), SIGTERM), 0);
  EXPECT_EQ(exporter.Wait(10s), 0);
  EXPECT_LT(Clock::now() - start, 4s + kSlack);
  EXPECT_NE(exporter.Stderr().find("Shut down on SIGTERM"), std::string::npos) << exporter.Stderr();
}

TEST(HostilePeers, SignalsThatMustNotEndTheProcess) {
  simnode::Server node(RoleScenario("self", "3306"));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, Env(node.port())));
  ASSERT_EQ(::kill(exporter.pid(), SIGPIPE), 0);
  ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
  EXPECT_TRUE(exporter.WaitForOutput("SIGHUP", 5s)) << exporter.Stderr();
  EXPECT_EQ(harness::HttpGet(exporter.port(), "/roleport").body, "ma:3306");
}

TEST(HostilePeers, EmptiedWebConfigurationKeepsTheUsers) {
  simnode::Server node(RoleScenario("self", "3306"));
  ASSERT_TRUE(node.Start().ok());
  const std::string dir = testing::TempDir() + "/hostile-web-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string web = dir + "/web.yml";
  // bcrypt of "right" at cost 4.
  std::ofstream(web) << "basic_auth_users:\n  alice: $2b$04$JCSAJL53l5FJbOqXveE38u14aKSpzvLx50.09mAMsFKVMp5M0O3W.\n";
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.config.file=" + web}, Env(node.port())));
  EXPECT_EQ(harness::HttpGet(exporter.port(), "/roleport").status, 401);
  std::ofstream(web, std::ios::trunc).flush();  // ": > web.yml"
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(harness::HttpGet(exporter.port(), "/roleport").status, 401);
  EXPECT_NE(exporter.Stderr().find("refused because it turns basic authentication off"), std::string::npos)
      << exporter.Stderr();
  std::filesystem::remove_all(dir);
}

TEST(HostilePeers, UnparseableConnectionStringIsNeverLogged) {
  for (const char* dsn : {"exporter:Secret-123", "exporter:Secret-123@tcp(127.0.0.1:1)/db?timeout=5"}) {
    harness::ExporterProcess exporter;
    EXPECT_EQ(exporter.Run({}, {{"DATA_SOURCE_NAME", dsn}}), 1) << dsn;
    const std::string log = exporter.Stderr();
    EXPECT_EQ(log.find("Secret-123"), std::string::npos) << log;
    EXPECT_NE(log.find("DSN: not shown"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid DSN"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace exporter_test
