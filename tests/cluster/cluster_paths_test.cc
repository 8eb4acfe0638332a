// The probe and discovery paths of the real binary against a simulated
// cluster: a master aggregator whose nodes statement lists a child
// aggregator and two leaves, each a simulated node on its own port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/cluster/sim_cluster.h"
#include "tests/exporter/test_util.h"
#include "tests/harness/harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"
#include "tests/support/wait.h"

namespace {

using exporter_test::LinesWithPrefix;
using exporter_test::SeriesValue;
using harness::HttpGet;
using sim_cluster::SimCluster;

std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }

class ClusterPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = SimCluster::Start(TARNIX_SCENARIO_DIR, 1, 2);
    ASSERT_TRUE(cluster.ok()) << cluster.error().message();
    cluster_ = std::move(cluster).value();
    auto dir = test_support::MakeTempDir("cluster-paths-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override {
    // Every probe, discovery and membership read closed what it opened.
    if (cluster_) {
      EXPECT_TRUE(cluster_->WaitForNoConnections(std::chrono::seconds(10)));
    }
    exporter_.Stop();
    test_support::RemoveTree(dir_);
  }

  void StartExporter(std::vector<std::string> args = {}, const sim_cluster::Node* node = nullptr) {
    args.push_back("--config.my-cnf=" + dir_ + "/none.cnf");
    ASSERT_TRUE(exporter_.Start(
        args, {{"DATA_SOURCE_NAME", cluster_->Dsn(node ? *node : cluster_->master())}}))
        << exporter_.Stderr();
  }
  harness::HttpResponse Get(const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpGet(exporter_.port(), target, headers);
  }
  int CountInLog(const std::string& text) {
    int n = 0;
    const std::string log = exporter_.Stderr();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<SimCluster> cluster_;
  std::string dir_;
  harness::ExporterProcess exporter_;
};

TEST_F(ClusterPathsTest, ProbeScrapesEachNodeAsItsOwnMetricsPathWould) {
  StartExporter();
  for (sim_cluster::Node& node : cluster_->nodes()) {
    SCOPED_TRACE(node.role_port());
    node.server->ClearLog();
    auto r = Get("/probe?target=" + Target(node.port()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("X-Tarnix-Role-Port"), node.role_port());
    EXPECT_EQ(r.Header("X-Tarnix-Cluster-Id"), cluster_->cluster_id());
    EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_last_scrape_error"), 0.0) << exporter_.Stderr();
    // The self-metrics describe this probe only, and no process-wide series come along.
    EXPECT_EQ(SeriesValue(r.body, "tarnix_exporter_scrapes_total"), 1.0);
    EXPECT_FALSE(SeriesValue(r.body, "process_open_fds").has_value());
    EXPECT_TRUE(LinesWithPrefix(r.body, "tarnix_exporter_build_info").empty());
    EXPECT_FALSE(LinesWithPrefix(r.body, "tarnix_gauge_").empty()) << r.body;
    // The scrape ran on this node, with the scrapers of its role.
    EXPECT_FALSE(node.server->Statements().empty());
    const bool events = !LinesWithPrefix(r.body, "tarnix_exporter_collector_duration_seconds{collector=\"collect.events\"}").empty();
    EXPECT_EQ(events, node.type == "MA");
  }

  // collect[] narrows, gzip and protobuf negotiate, as on the metrics path.
  const std::string leaf = Target(cluster_->nodes()[2].port());
  auto narrowed = Get("/probe?collect[]=&target=" + leaf);
  EXPECT_EQ(LinesWithPrefix(narrowed.body, "tarnix_exporter_collector_duration_seconds{").size(), 1u)
      << narrowed.body;
  auto zipped = Get("/probe?target=" + leaf,
                    {{"Accept-Encoding", "gzip"},
                     {"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_NE(zipped.Header("Content-Type").find("encoding=delimited"), std::string::npos);

  // The metrics path keeps its own counters and counts the probes as requests.
  auto metrics = Get("/metrics?collect[]=");
  EXPECT_EQ(SeriesValue(metrics.body, "tarnix_exporter_scrapes_total"), 1.0);
  EXPECT_EQ(SeriesValue(metrics.body, "http_requests_total{code=\"200\",handler=\"probe\",method=\"get\"}"), 6.0)
      << metrics.body;
}

TEST_F(ClusterPathsTest, BadTargetsUnknownModulesAndStrangersAreRefused) {
  StartExporter({"--probe.allowed-targets=localhost,127.9.0.0/16"});
  const int leaf = cluster_->nodes()[3].port();
  struct Case {
    std::string query;
    int status;
    std::string text;
  } cases[] = {
      {"", 400, "missing the target parameter: ask /probe?target=HOST:PORT\n"},
      {"?target=", 400, "missing the target parameter"},
      {"?target=u:p%40127.0.0.1:" + std::to_string(leaf), 400,
       "invalid target \"u:p@127.0.0.1:" + std::to_string(leaf) + "\": it contains \"@\""},
      {"?target=127.0.0.1:3306%2Fmysql", 400, "it contains \"/\""},
      {"?target=tcp(127.0.0.1)", 400, "it contains \"(\""},
      {"?target=127.0.0.1:3306%0AFAKE", 400, "it contains whitespace"},
      {"?target=127.0.0.1%01", 400, "control character"},
      {"?target=127.0.0.1:", 400, "the port is empty"},
      {"?target=127.0.0.1:70000", 400, "out of range 1-65535"},
      {"?target=" + Target(leaf) + "&auth_module=client.nosuch", 400,
       "unknown auth_module \"client.nosuch\": name a [client] or [client.NAME] section"},
      {"?target=127.0.0.2:" + std::to_string(leaf), 403,
       "probe of 127.0.0.2:" + std::to_string(leaf) +
           " refused: it is not a node of this cluster and --probe.allowed-targets does not "
           "match it\n"},
      {"?target=127.0.0.2:" + std::to_string(leaf), 403, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get("/probe" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // A refused target is logged once, however often it is asked for.
  EXPECT_EQ(CountInLog("probe of 127.0.0.2:"), 1) << exporter_.Stderr();

  // The allow-list admits a target the cluster does not list by that name.
  auto r = Get("/probe?target=localhost:" + std::to_string(leaf));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
  EXPECT_EQ(r.Header("X-Tarnix-Role-Port"), cluster_->nodes()[3].role_port());
}

TEST_F(ClusterPathsTest, DiscoveryListsEveryNodeWithItsLabels) {
  StartExporter();
  auto r = Get("/discovery");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << r.body;
  ASSERT_EQ(doc.size(), cluster_->nodes().size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const sim_cluster::Node& node = cluster_->nodes()[i];
    const nlohmann::json want = {
        {"targets", {Target(node.port())}},
        {"labels",
         {{"__meta_tarnix_node_id", std::to_string(i + 1)},
          {"__meta_tarnix_node_type", node.type},
          {"__meta_tarnix_node_state", "online"},
          {"__meta_tarnix_cluster_id", cluster_->cluster_id()}}}};
    EXPECT_EQ(doc[i], want);
  }

  ASSERT_TRUE(cluster_->EmptyNodeList().ok());
  r = Get("/discovery");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(ClusterPathsTest, DiscoveryNeedsTheMasterAggregator) {
  struct Case {
    size_t node;
    std::string role;
  } cases[] = {{1, "a child aggregator"}, {2, "a leaf"}};
  for (const Case& c : cases) {
    const sim_cluster::Node& node = cluster_->nodes()[c.node];
    StartExporter({}, &node);
    auto r = Get("/discovery");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("this exporter's node is " + c.role + " (" + node.role_port() + ")"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("master aggregator"), std::string::npos);
    exporter_.Stop();
  }
}

TEST_F(ClusterPathsTest, NodesDownGiveTheDocumentedAnswers) {
  StartExporter();
  const sim_cluster::Node& leaf = cluster_->nodes()[2];
  ASSERT_EQ(Get("/probe?target=" + Target(leaf.port())).status, 200);  // the list is read now

  // A node that is down: the probe still answers 200, with tarnix_up 0.
  leaf.server->Stop();
  auto r = Get("/probe?target=" + Target(leaf.port()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 0.0);
  EXPECT_FALSE(r.HasHeader("X-Tarnix-Role-Port"));
  // Its error line says which of the nodes it was.
  EXPECT_NE(exporter_.Stderr().find("msg=\"Error pinging tarnix: "), std::string::npos) << exporter_.Stderr();
  EXPECT_GE(CountInLog(" target=" + Target(leaf.port()) + "\n"), 1) << exporter_.Stderr();

  // The master down: discovery gives the driver's error; probes of listed
  // nodes go on from the list read before.
  cluster_->master().server->Stop();
  r = Get("/discovery");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("cannot connect to the master aggregator at " +
                        Target(cluster_->master().port()) + ": "),
            std::string::npos)
      << r.body;
  r = Get("/probe?target=" + Target(cluster_->nodes()[3].port()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0);
  EXPECT_EQ(Get("/probe?target=127.0.0.3:3306").status, 403);  // the list read before says no

  // Without any list read, an unlisted target cannot be checked.
  exporter_.Stop();
  StartExporter();
  r = Get("/probe?target=127.0.0.3:3306");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("cannot tell whether 127.0.0.3:3306 is a node of the cluster: cannot read "
                        "the cluster's node list: "),
            std::string::npos)
      << r.body;
  EXPECT_EQ(exporter_.Stderr().find(cluster_->password()), std::string::npos);
}

TEST_F(ClusterPathsTest, ProbeLogLinesNameTheTargetInJson) {
  StartExporter({"--log.format=logger:stderr?json=true"});
  const sim_cluster::Node& leaf = cluster_->nodes()[2];
  ASSERT_EQ(Get("/probe?target=" + Target(leaf.port())).status, 200);
  leaf.server->Stop();
  ASSERT_EQ(Get("/probe?target=" + Target(leaf.port()) + "&collect[]=none").status, 200);
  bool found = false;
  std::istringstream lines(exporter_.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Error pinging tarnix") == std::string::npos) continue;
    const auto obj = nlohmann::json::parse(line);
    EXPECT_EQ(obj["target"], Target(leaf.port())) << line;
    found = true;
  }
  EXPECT_TRUE(found) << exporter_.Stderr();
}

TEST_F(ClusterPathsTest, ProbesBeyondTheBoundAreTurnedAwayAtOnce) {
  // A leaf whose role query takes a while holds the only probe slot.
  sim_cluster::Node& slow = cluster_->nodes()[3];
  simnode::Response delayed = exporter_test::TextResult({"m", "p"}, {{"", std::to_string(slow.port())}});
  delayed.delay_ms = 1500;
  simnode::Scenario slow_scenario(cluster_->user(), cluster_->password());
  slow_scenario.AddExact("select IFNULL(@@master_aggregator, ''), @@port", delayed);
  slow.server->SetScenario(std::move(slow_scenario));
  StartExporter({"--probe.max-concurrent=1"});

  auto first = std::async(std::launch::async, [&] { return Get("/probe?target=" + Target(slow.port())); });
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        for (const auto& st : slow.server->Statements()) {
          if (st.text.find("@@master_aggregator") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
  auto second = Get("/probe?target=" + Target(cluster_->nodes()[2].port()));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "too many probes at once: 1 are running (--probe.max-concurrent); try again later\n");
  // A malformed probe hears what is wrong with it, even while the cap is full.
  EXPECT_EQ(Get("/probe?target=127.0.0.1:").status, 400);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Get("/probe?target=" + Target(cluster_->nodes()[2].port())).status, 200);
}

// An auth module brings its own credentials and TLS settings; the target
// keeps its host and port.
TEST_F(ClusterPathsTest, AuthModulesCarryCredentialsAndTls) {
  auto certs = test_support::MakeTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  simnode::ServerOptions options;
  options.tls.cert_file = certs->server_cert_file;
  options.tls.key_file = certs->server_key_file;
  options.tls.require_tls = true;
  simnode::Scenario scenario = exporter_test::RoleScenario(std::nullopt, "4000");
  scenario.SetUser("tls_reader", "tls-Secret#2");
  simnode::Server tls_node(std::move(scenario), options);
  ASSERT_TRUE(tls_node.Start().ok());

  const std::string cnf = dir_ + "/exporter.cnf";
  std::ofstream(cnf) << "[client]\nuser = " << cluster_->user() << "\npassword = `"
                     << cluster_->password() << "`\nhost = 127.0.0.1\nport = "
                     << cluster_->master().port() << "\n"
                     << "[client.tls]\nuser = tls_reader\npassword = `tls-Secret#2`\n"
                     << "ssl-ca = " << certs->ca_file << "\n";
  ASSERT_TRUE(exporter_.Start({"--config.my-cnf=" + cnf, "--probe.allowed-targets=127.0.0.0/8"}, {}))
      << exporter_.Stderr();

  const std::string target = "/probe?target=" + Target(tls_node.port());
  auto r = Get(target + "&auth_module=client.tls");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 1.0) << exporter_.Stderr();
  EXPECT_EQ(r.Header("X-Tarnix-Role-Port"), "leaf:4000");
  // The default section has neither these credentials nor TLS.
  r = Get(target);
  EXPECT_EQ(SeriesValue(r.body, "tarnix_up"), 0.0);
  EXPECT_EQ(exporter_.Stderr().find("tls-Secret"), std::string::npos);
  EXPECT_TRUE(tls_node.WaitForConnectionsOpenNow(0, std::chrono::seconds(10)));
  certs->Remove();
}

}  // namespace
