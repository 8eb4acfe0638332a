// The cluster's nodes as the master aggregator lists them: the nodes
// statement, shared with the cluster sampler, and the few columns of it that
// tell where each node is and what it is.
#pragma once

#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/sql/pool.h"

namespace tarnix::node {

// Every node paired with the information of the host holding its address; a
// node whose address has no host row is not listed.
extern const char kNodesStatement[];

struct ClusterNode {
  std::string id;
  std::string ip_addr;
  std::string port;
  std::string type;   // "MA", "CA" or "LEAF"
  std::string state;  // e.g. "online"
};

// Runs the nodes statement on `db` and reads every row; a row with a NULL in
// one of the five columns is left out with a warning. Fails with the
// driver's error when the statement fails or its result ends on an error.
// The result is closed on every path.
platform::Result<std::vector<ClusterNode>> ReadClusterNodes(platform::sql::Pool& db);

// ReadClusterNodes on a pool of its own on `dsn` (the request limits:
// one connection), closed before this returns; every wait ends by `deadline`.
platform::Result<std::vector<ClusterNode>> ReadClusterNodesAt(
    const std::string& dsn, const platform::Deadline& deadline = platform::Deadline::None());

}  // namespace tarnix::node
