// A real Prometheus scrapes the exporter (--web.config.file, in front of a
// simulated node) over TLS with a custom CA, a client certificate and basic
// auth: `up` is 1 with the right password and 0 with a wrong one or without
// the client certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "simnode/simnode.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace {

std::string UpOf(int port, const std::string& job) {
  return harness::PrometheusValue(port, "up%7Bjob%3D%22" + job + "%22%7D");
}

TEST(PrometheusWebConfigTest, ScrapesOverTlsWithBasicAuth) {
  platform::Result<test_support::TestCerts> certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string dir = certs->dir;
  // bcrypt of "scrape-secret", cost 4.
  std::ofstream(dir + "/web.yml")
      << "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
      << "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
      << "basic_auth_users:\n  prometheus: $2b$04$HOV1907Yju1a74lldtnX3udQO1aNwXo2XhkEnrdg3jtCYM703wLHq\n";
  auto scenario = simnode::Scenario::LoadFile(std::string(TARNIX_SCENARIO_DIR) + "/master.json");
  ASSERT_TRUE(scenario.ok()) << scenario.error().message();
  simnode::Server node(*scenario);
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess target;
  ASSERT_TRUE(target.Start({"--web.config.file=" + dir + "/web.yml"},
                           {{"DATA_SOURCE_NAME", scenario->user() + ":" + scenario->password() + "@tcp(127.0.0.1:" +
                                                     std::to_string(node.port()) + ")/information_schema"}}))
      << target.Stderr();

  auto job = [&](const std::string& name, const std::string& password, bool client_cert) {
    std::string s = "  - job_name: " + name + "\n    scheme: https\n    tls_config:\n      ca_file: " + certs->ca_file + "\n";
    if (client_cert) {
      s += "      cert_file: " + certs->client_cert_file + "\n      key_file: " + certs->client_key_file + "\n";
    }
    s += "    basic_auth:\n      username: prometheus\n      password: " + password + "\n";
    s += "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target.port()) + "']\n";
    return s;
  };
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         << "scrape_configs:\n"
                                         << job("right", "scrape-secret", true)
                                         << job("wrong", "not-the-secret", true)
                                         << job("nocert", "scrape-secret", false);
  const int prom_port = harness::FreePort();
  test_support::ScopedProcess prometheus(
      {"prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir + "/prometheus.log");
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();

  std::string right, wrong, nocert;
  for (int i = 0; i < 120 && (right.empty() || wrong.empty() || nocert.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    right = UpOf(prom_port, "right");
    wrong = UpOf(prom_port, "wrong");
    nocert = UpOf(prom_port, "nocert");
  }
  EXPECT_EQ(right, "1");
  EXPECT_EQ(wrong, "0");
  EXPECT_EQ(nocert, "0");
  EXPECT_EQ(harness::PrometheusValue(prom_port, "tarnix_up"), "1");
  prometheus.Stop();
  if (right != "1") {
    ADD_FAILURE() << test_support::FileTail(dir + "/prometheus.log", 4000) << "\n" << target.Stderr();
  }
  // The failed logins are refused without a trace of either password.
  EXPECT_EQ(target.Stderr().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(target.Stderr().find("scrape-secret"), std::string::npos);
  certs->Remove();
}

}  // namespace
