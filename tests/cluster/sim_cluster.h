// SimCluster: a simulated cluster on loopback for tests and benchmarks. A
// master aggregator, child aggregators and leaves, each a simnode::Server on
// a port of its own, answering from the scenario files master.json,
// child.json and leaf.json with their role rows set to the real ports and
// the master's nodes statement listing every node at 127.0.0.1.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "simnode/simnode.h"

namespace sim_cluster {

struct Node {
  std::string type;  // "MA", "CA" or "LEAF"
  std::unique_ptr<simnode::Server> server;
  int port() const { return server->port(); }
  std::string role_port() const;  // "ma:PORT", "ca:PORT", "leaf:PORT"
};

class SimCluster {
 public:
  // `scenario_dir` holds master.json, child.json and leaf.json.
  static platform::Result<std::unique_ptr<SimCluster>> Start(const std::string& scenario_dir,
                                                             int children, int leaves,
                                                             bool record_statements = true);

  // nodes()[0] is the master aggregator, then the child aggregators, then
  // the leaves.
  std::vector<Node>& nodes() { return nodes_; }
  Node& master() { return nodes_[0]; }
  std::string Dsn(const Node& node) const;  // user, password, 127.0.0.1 and its port
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& cluster_id() const { return cluster_id_; }

  // The master lists no node at all from now on.
  platform::Error EmptyNodeList();
  // Connections open on all nodes together.
  int OpenConnections() const;
  // Waits (bounded) until no node holds a connection; false on timeout.
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;

 private:
  platform::Error Configure(bool list_nodes);

  std::string scenario_dir_;
  std::string user_, password_, cluster_id_;
  std::vector<Node> nodes_;
};

}  // namespace sim_cluster
