// The endpoint's own security as metrics, across a certificate rotation and
// a broken re-read, scraped over TLS with curl as an operator would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace exporter_test {
namespace {

// The metrics page over TLS; "" when curl fails.
std::string Scrape(const std::string& dir, int port, const std::string& ca) {
  const std::string out = dir + "/curl.out";
  platform::Error err = test_support::RunCommand(
      {"curl", "-sS", "--max-time", "10", "--cacert", ca, "-o", out,
       "https://127.0.0.1:" + std::to_string(port) + "/metrics?collect[]="},
      std::chrono::seconds(15), dir + "/curl.log");
  if (!err.ok()) return "";
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebConfigMetrics, ReloadOutcomeAndCertificateExpiryAcrossARotation) {
  auto first = test_support::MakeTestCerts();
  ASSERT_TRUE(first.ok());
  const std::string dir = first->dir;
  const std::string web = dir + "/web.yml";
  const std::string cert = dir + "/served.crt", key = dir + "/served.key";
  auto install = [&](const test_support::TestCerts& c) {
    std::filesystem::copy_file(c.server_key_file, key + ".tmp", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(c.server_cert_file, cert + ".tmp", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(key + ".tmp", key);
    std::filesystem::rename(cert + ".tmp", cert);
  };
  install(*first);
  const std::string good = "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n";
  std::ofstream(web) << good;

  simnode::Server node(RoleScenario("self", "3306"));
  ASSERT_TRUE(node.Start().ok());
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--web.config.file=" + web}, {{"DATA_SOURCE_NAME", DsnFor(node.port())}}));

  std::string body = Scrape(dir, exporter.port(), first->ca_file);
  ASSERT_FALSE(body.empty()) << exporter.Stderr();
  EXPECT_EQ(SeriesValue(body, "tarnix_exporter_web_config_last_reload_successful"), 1.0);
  const auto started = SeriesValue(body, "tarnix_exporter_web_config_last_reload_success_timestamp_seconds");
  ASSERT_TRUE(started.has_value());
  EXPECT_NEAR(*started, static_cast<double>(::time(nullptr)), 60);
  const std::string expiry = "tarnix_exporter_tls_certificate_not_after_timestamp_seconds{file=\"" + cert + "\"}";
  const auto first_expiry = SeriesValue(body, expiry);
  ASSERT_TRUE(first_expiry.has_value()) << body;
  EXPECT_GT(*first_expiry, static_cast<double>(::time(nullptr)));

  // A broken re-read: the last good configuration serves, and says so.
  std::ofstream(web, std::ios::trunc) << good << "  bogus: 1\n";
  body = Scrape(dir, exporter.port(), first->ca_file);
  EXPECT_EQ(SeriesValue(body, "tarnix_exporter_web_config_last_reload_successful"), 0.0) << body;

  // The rotation: a good file again, and a new certificate in its place.
  // Time itself is needed: the new certificate's notAfter, written to the
  // second, must be a later one than the first's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto third = test_support::MakeTestCerts();
  ASSERT_TRUE(third.ok());
  install(*third);
  std::ofstream(web, std::ios::trunc) << good;
  body = Scrape(dir, exporter.port(), third->ca_file);
  EXPECT_EQ(SeriesValue(body, "tarnix_exporter_web_config_last_reload_successful"), 1.0) << body;
  const auto rotated = SeriesValue(body, expiry);
  ASSERT_TRUE(rotated.has_value()) << body;
  EXPECT_GT(*rotated, *first_expiry);
  third->Remove();
  first->Remove();
}

}  // namespace
}  // namespace exporter_test
