// Files of every kind the exporter reads (option file, node CA, web
// configuration and its certificate, collector files) replaced by what must
// never be read: refused at start-up naming the file and the limit, and on a
// re-read refused while the exporter keeps serving with what it had.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/hostile_files.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace exporter_test {
namespace {

using std::chrono::seconds;
using test_support::HostileFile;
using test_support::HostileFiles;

constexpr char kCollector[] =
    "collector_name: app\nmetrics:\n  - metric_name: app_v\n    type: gauge\n    help: h\n    values: [v]\n"
    "    query: SELECT 1 AS v\n";

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test_support::MakeTempDir("hostile-files-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { test_support::RemoveTree(dir_); }

  // Writes through a new file, so that no reader sees half of it.
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::remove_all(path);
    std::ofstream(path + ".tmp") << text;
    std::filesystem::rename(path + ".tmp", path);
  }

  std::string OptionFile(int port, const std::string& extra = "") {
    return "[client]\nuser = " + std::string(kUser) + "\npassword = `" + kPassword + "`\nhost = 127.0.0.1\nport = " +
           std::to_string(port) + "\n" + extra;
  }

  std::string dir_;
};

// Each start must end with status 1 and a line naming the file and what is
// wrong with it, never hang on a FIFO or read 4 GiB.
TEST_F(HostileFilesTest, StartUpRefusesEachKindNamingTheFileAndTheLimit) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string cnf = dir_ + "/exporter.cnf", ca = dir_ + "/ca.pem", web = dir_ + "/web.yml",
                    cert = dir_ + "/server.crt", collector = dir_ + "/app.collector.yml";
  const std::map<std::string, std::string> dsn = {{"DATA_SOURCE_NAME", DsnFor(1)}};
  struct Role {
    std::string hostile_path;
    size_t limit;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } roles[] = {
      {cnf, platform::kMaxFileBytes, {"--config.my-cnf=" + cnf}, {}},
      {ca, platform::kMaxCertificateFileBytes, {"--config.my-cnf=" + cnf}, {}},
      {web, platform::kMaxFileBytes, {"--web.config.file=" + web}, dsn},
      {cert, platform::kMaxCertificateFileBytes, {"--web.config.file=" + web}, dsn},
      {collector, platform::kMaxFileBytes, {"--collect.custom.files=" + dir_ + "/*.collector.yml"}, dsn},
  };
  for (const HostileFile& hostile : HostileFiles()) {
    for (const Role& r : roles) {
      SCOPED_TRACE(hostile.kind + " as " + r.hostile_path);
      Write(cnf, OptionFile(1, "ssl-ca = " + ca + "\n"));
      std::filesystem::remove_all(ca);
      std::filesystem::copy_file(certs->ca_file, ca);
      Write(web, "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + certs->server_key_file + "\n");
      std::filesystem::remove_all(cert);
      std::filesystem::copy_file(certs->server_cert_file, cert);
      Write(collector, kCollector);
      ASSERT_TRUE(test_support::PlaceHostileFile(hostile, r.hostile_path).ok());

      harness::ExporterProcess exporter;
      EXPECT_EQ(exporter.Run(r.args, r.env), 1);
      const std::string want = "read " + r.hostile_path + ": " + hostile.Refusal(r.limit);
      EXPECT_NE(exporter.Stderr().find(want), std::string::npos) << want << "\n" << exporter.Stderr();
    }
  }
  certs->Remove();
}

// One exporter whose option file, web configuration and collector file are
// each replaced in turn by every kind: each re-read is refused with a line
// naming the file, and the next answers come as before.
TEST_F(HostileFilesTest, RefusedReReadsKeepTheLastGoodStateAndTheExporterServing) {
  simnode::Scenario scenario = RoleScenario("self", "3306");
  scenario.AddExact("SELECT 1 AS v", TextResult({"v"}, {{"1"}}));
  simnode::Server node(std::move(scenario));
  ASSERT_TRUE(node.Start().ok());
  const std::string cnf = dir_ + "/exporter.cnf", web = dir_ + "/web.yml", collector = dir_ + "/app.collector.yml";
  const std::string web_text = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n";
  Write(cnf, OptionFile(node.port()));
  Write(web, web_text);
  Write(collector, kCollector);
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--config.my-cnf=" + cnf, "--web.config.file=" + web,
                              "--collect.custom.files=" + dir_ + "/*.collector.yml"},
                             {}))
      << exporter.Stderr();
  const std::string target = "/metrics?collect[]=custom.app";
  auto serving = [&] {
    harness::HttpResponse r = harness::HttpGet(exporter.port(), target);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("X-Frame-Options"), "deny");
    EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0) << r.body;
    EXPECT_TRUE(SeriesValue(r.body, "tarnix_exporter_collector_success{collector=\"collect.custom.app\"}"))
        << r.body;
  };
  // Asks until the log holds `text`: the web configuration is looked at by
  // each connection, the collector files by each scrape.
  auto wait_for_log = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (exporter.Stderr().find(text) != std::string::npos) return true;
      (void)harness::HttpGet(exporter.port(), target);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  serving();

  for (const HostileFile& hostile : HostileFiles()) {
    SCOPED_TRACE(hostile.kind);
    const std::string refusal = hostile.Refusal(platform::kMaxFileBytes);
    ASSERT_TRUE(test_support::PlaceHostileFile(hostile, collector).ok());
    EXPECT_TRUE(wait_for_log("keeping the last good set: read " + collector + ": " + refusal)) << exporter.Stderr();
    serving();

    ASSERT_TRUE(test_support::PlaceHostileFile(hostile, web).ok());
    EXPECT_TRUE(wait_for_log("the last good one stays in force: web config " + web + ": read " + web + ": " + refusal))
        << exporter.Stderr();
    serving();

    ASSERT_TRUE(test_support::PlaceHostileFile(hostile, cnf).ok());
    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    EXPECT_TRUE(exporter.WaitForOutput("SIGHUP: reading the option file " + cnf +
                                           " again failed; the exporter keeps its last good credentials and probes "
                                           "keep the auth modules of the last good read: read " + cnf + ": " + refusal,
                                       seconds(10)))
        << exporter.Stderr();
    serving();

    Write(collector, kCollector);
    Write(web, web_text);
    Write(cnf, OptionFile(node.port()));
  }
}

// A SIGHUP that finds the option file half-written, emptied or gone keeps
// every auth module probes use, and the log says so.
TEST_F(HostileFilesTest, ReReadOfTheOptionFileNeverDropsAnAuthModuleInUse) {
  simnode::Server node(RoleScenario("self", "3306"));
  ASSERT_TRUE(node.Start().ok());
  const std::string cnf = dir_ + "/exporter.cnf";
  const std::string full = OptionFile(node.port(), "[client.leaves]\nuser = " + std::string(kUser) + "\n");
  Write(cnf, full);
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({"--config.my-cnf=" + cnf, "--probe.allowed-targets=127.0.0.1/32"},
                             {{"DATA_SOURCE_NAME", DsnFor(node.port())}}))
      << exporter.Stderr();
  const std::string probe =
      "/probe?target=127.0.0.1:" + std::to_string(node.port()) + "&auth_module=client.leaves";
  ASSERT_EQ(harness::HttpGet(exporter.port(), probe).status, 200);

  struct Case {
    std::string text;  // "-": the file is removed
    std::string log;
  } cases[] = {
      {full.substr(0, full.find("[client.leaves]") + 10),  // cut inside the section line
       "again failed; probes keep the auth modules of the last good read: " + cnf + ": line"},
      {full.substr(0, full.find("[client.leaves]")),
       "probes keep the auth modules of the last good read: refused because it would drop [client.leaves], which "
       "probes use"},
      {"user = exporter\n", "refused because it holds no section at all"},
      {"-", "probes keep the auth modules of the last good read: open " + cnf + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.text == "-") {
      std::filesystem::remove(cnf);
    } else {
      Write(cnf, c.text);
    }
    ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
    EXPECT_TRUE(exporter.WaitForOutput(c.log, seconds(10))) << exporter.Stderr();
    EXPECT_EQ(harness::HttpGet(exporter.port(), probe).status, 200);
  }
  EXPECT_EQ(exporter.Stderr().find("still cannot use auth_module"), std::string::npos) << exporter.Stderr();
  // A whole file is taken again.
  Write(cnf, full);
  ASSERT_EQ(::kill(exporter.pid(), SIGHUP), 0);
  EXPECT_TRUE(exporter.WaitForOutput("SIGHUP: the option file " + cnf + " was read again", seconds(10)));
  EXPECT_EQ(harness::HttpGet(exporter.port(), probe).status, 200);
}

}  // namespace
}  // namespace exporter_test
