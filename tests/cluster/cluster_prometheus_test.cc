// A real Prometheus, configured by examples/prometheus-cluster.yml, finds
// every node of a simulated cluster through the discovery path and scrapes
// each through the probe path, but the exporter's own node, which its own job
// scrapes: every node once.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/cluster/sim_cluster.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace {

// Replaces every `from` in `text`; the number of replacements.
int ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
    ++n;
  }
  return n;
}

// The result vector of an instant query; empty while there is none.
nlohmann::json Query(int port, const std::string& expr) {
  auto r = harness::HttpGet(port, "/api/v1/query?query=" + expr);
  if (r.status != 200) return nlohmann::json::array();
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success") return nlohmann::json::array();
  return j["data"]["result"];
}

TEST(ClusterPrometheusTest, FindsAndScrapesEveryNode) {
  auto cluster = sim_cluster::SimCluster::Start(TARNIX_SCENARIO_DIR, 1, 2);
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  sim_cluster::SimCluster& c = **cluster;
  harness::ExporterProcess exporter;
  ASSERT_TRUE(exporter.Start({}, {{"DATA_SOURCE_NAME", c.Dsn(c.master())}})) << exporter.Stderr();

  std::ifstream example(std::string(TARNIX_EXAMPLES_DIR) + "/prometheus-cluster.yml");
  std::stringstream text;
  text << example.rdbuf();
  std::string config = text.str();
  // The example as it is, with this test's exporter and short intervals.
  EXPECT_GT(ReplaceAll(&config, "tarnix-exporter:9104", "127.0.0.1:" + std::to_string(exporter.port())), 1);
  EXPECT_EQ(ReplaceAll(&config, "scrape_interval: 30s", "scrape_interval: 1s"), 1);
  EXPECT_EQ(ReplaceAll(&config, "scrape_timeout: 25s", "scrape_timeout: 1s"), 1);
  EXPECT_EQ(ReplaceAll(&config, "refresh_interval: 60s", "refresh_interval: 1s"), 1);

  auto dir = test_support::MakeTempDir("cluster-prometheus-");
  ASSERT_TRUE(dir.ok());
  std::ofstream(*dir + "/prometheus.yml") << config;
  auto port = test_support::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  auto pid = test_support::StartProcess(
      {"prometheus", "--config.file=" + *dir + "/prometheus.yml",
       "--storage.tsdb.path=" + *dir + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(*port)},
      *dir + "/prometheus.log");
  ASSERT_TRUE(pid.ok()) << pid.error().message();

  const size_t nodes = c.nodes().size();
  auto all_one = [&](const nlohmann::json& result) {
    if (result.size() != nodes) return false;
    for (const auto& series : result) {
      if (series["value"][1] != "1") return false;
    }
    return true;
  };
  nlohmann::json up, tarnix_up;
  test_support::WaitUntil(
      [&] {
        up = Query(*port, "up");
        tarnix_up = Query(*port, "tarnix_up");
        return all_one(up) && all_one(tarnix_up);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  EXPECT_TRUE(all_one(up)) << up.dump();
  EXPECT_TRUE(all_one(tarnix_up)) << tarnix_up.dump();

  // One series per node, named by the node's address (the master
  // aggregator's by its exporter's), with its type carried through.
  const std::string exporter_address = "127.0.0.1:" + std::to_string(exporter.port());
  std::map<std::string, std::string> type_of;
  for (const auto& series : tarnix_up) {
    type_of[series["metric"].value("instance", "")] = series["metric"].value("node_type", "");
  }
  for (const sim_cluster::Node& node : c.nodes()) {
    EXPECT_EQ(type_of[node.type == "MA" ? exporter_address : "127.0.0.1:" + std::to_string(node.port())], node.type);
  }
  if (!all_one(up)) ADD_FAILURE() << test_support::FileTail(*dir + "/prometheus.log", 4000);

  test_support::StopProcess(*pid, std::chrono::seconds(5));
  test_support::RemoveTree(*dir);
  exporter.Stop();
  EXPECT_TRUE(c.WaitForNoConnections(std::chrono::seconds(10)));
}

}  // namespace
