#include "tests/cluster/sim_cluster.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace sim_cluster {
namespace {

using nlohmann::json;

platform::Result<json> LoadJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) return platform::Error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false, /*ignore_comments=*/true);
  if (j.is_discarded()) return platform::Error(path + " is no JSON");
  return j;
}

std::string FileFor(const std::string& type) {
  if (type == "MA") return "master.json";
  if (type == "CA") return "child.json";
  return "leaf.json";
}

// The rows of the rule whose exact text is `exact`, created when missing.
json& RowsOf(json& scenario, const std::string& exact) {
  for (json& rule : scenario["statements"]) {
    if (rule.value("exact", "") == exact) return rule["rows"];
  }
  json rule = {{"exact", exact}, {"columns", json::array()}, {"rows", json::array()}};
  scenario["statements"].insert(scenario["statements"].begin(), rule);
  return scenario["statements"][0]["rows"];
}

}  // namespace

std::string Node::role_port() const {
  const char* prefix = type == "MA" ? "ma:" : type == "CA" ? "ca:" : "leaf:";
  return prefix + std::to_string(port());
}

platform::Result<std::unique_ptr<SimCluster>> SimCluster::Start(const std::string& scenario_dir,
                                                                int children, int leaves,
                                                                bool record_statements) {
  auto cluster = std::unique_ptr<SimCluster>(new SimCluster());
  cluster->scenario_dir_ = scenario_dir;
  std::vector<std::string> types = {"MA"};
  types.insert(types.end(), static_cast<size_t>(children), "CA");
  types.insert(types.end(), static_cast<size_t>(leaves), "LEAF");
  for (const std::string& type : types) {
    simnode::ServerOptions options;
    options.record_statements = record_statements;
    Node node{type, std::make_unique<simnode::Server>(simnode::Scenario(), options)};
    if (platform::Error err = node.server->Start(); !err.ok()) return err;
    cluster->nodes_.push_back(std::move(node));
  }
  if (platform::Error err = cluster->Configure(true); !err.ok()) return err;
  return cluster;
}

platform::Error SimCluster::Configure(bool list_nodes) {
  const int master_port = nodes_[0].port();
  json node_rows = json::array();
  if (list_nodes) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      node_rows.push_back({i + 1, "127.0.0.1", nodes_[i].port(), nodes_[i].type, "online", 8,
                           65536, 58982, 2048, 512, 500000, 420000, 65536});
    }
  }
  for (Node& node : nodes_) {
    auto scenario = LoadJson(scenario_dir_ + "/" + FileFor(node.type));
    if (!scenario.ok()) return scenario.error();
    json& s = *scenario;
    user_ = s.value("user", "");
    password_ = s.value("password", "");
    const json master = node.type == "MA"   ? json("self")
                        : node.type == "CA" ? json("127.0.0.1:" + std::to_string(master_port))
                                            : json(nullptr);
    RowsOf(s, "select IFNULL(@@master_aggregator, ''), @@port") =
        json::array({json::array({master.is_null() ? json("") : master, node.port()})});
    RowsOf(s, "select @@master_aggregator, @@port") =
        json::array({json::array({master, node.port()})});
    const json& id_rows = RowsOf(s, "show cluster id");
    if (!id_rows.empty()) cluster_id_ = id_rows[0][0].dump();
    if (node.type == "MA") {
      RowsOf(s,
             "SELECT ID, n.IP_ADDR, PORT, TYPE, STATE, NUM_CPUS, MAX_MEMORY_MB, "
             "MAX_TABLE_MEMORY_MB, MEMORY_USED_MB, TABLE_MEMORY_USED_MB, TOTAL_DATA_DISK_MB, "
             "AVAILABLE_DATA_DISK_MB, SYSTEM_MEMORY_MB FROM INFORMATION_SCHEMA.MV_NODES n, "
             "INFORMATION_SCHEMA.MV_HOSTS_INFORMATION h WHERE n.IP_ADDR = h.IP_ADDR") = node_rows;
    }
    auto loaded = simnode::Scenario::FromJson(s.dump());
    if (!loaded.ok()) return loaded.error();
    node.server->SetScenario(std::move(loaded).value());
  }
  return platform::Error();
}

platform::Error SimCluster::EmptyNodeList() { return Configure(false); }

std::string SimCluster::Dsn(const Node& node) const {
  return user_ + ":" + password_ + "@tcp(127.0.0.1:" + std::to_string(node.port()) +
         ")/information_schema";
}

int SimCluster::OpenConnections() const {
  int open = 0;
  for (const Node& node : nodes_) open += node.server->ConnectionsOpenNow();
  return open;
}

bool SimCluster::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (const Node& node : nodes_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!node.server->WaitForConnectionsOpenNow(0, std::max(left, std::chrono::milliseconds(0)))) {
      return false;
    }
  }
  return true;
}

}  // namespace sim_cluster
