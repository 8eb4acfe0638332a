#include "tarnix_exporter/node/cluster_nodes.h"

#include "platform/log/log.h"
#include "tarnix_exporter/node/request_pool.h"

namespace tarnix::node {

const char kNodesStatement[] =
    "SELECT ID, n.IP_ADDR, PORT, TYPE, STATE, NUM_CPUS, MAX_MEMORY_MB, MAX_TABLE_MEMORY_MB, "
    "MEMORY_USED_MB, TABLE_MEMORY_USED_MB, TOTAL_DATA_DISK_MB, AVAILABLE_DATA_DISK_MB, "
    "SYSTEM_MEMORY_MB FROM INFORMATION_SCHEMA.MV_NODES n, INFORMATION_SCHEMA.MV_HOSTS_INFORMATION h "
    "WHERE n.IP_ADDR = h.IP_ADDR";

platform::Result<std::vector<ClusterNode>> ReadClusterNodes(platform::sql::Pool& db) {
  auto rows = db.Query(kNodesStatement);
  if (!rows.ok()) return rows.error();
  std::vector<ClusterNode> nodes;
  if (rows->ColumnCount() < 5) {
    rows->Close();
    return platform::Error("the nodes statement answered " + std::to_string(rows->ColumnCount()) +
                           " columns, expected at least 5");
  }
  while (rows->Next()) {
    std::string* fields[5];
    ClusterNode node;
    fields[0] = &node.id;
    fields[1] = &node.ip_addr;
    fields[2] = &node.port;
    fields[3] = &node.type;
    fields[4] = &node.state;
    bool complete = true;
    for (size_t i = 0; i < 5 && complete; ++i) {
      auto value = rows->ReadText(i);
      if (!value.ok()) {
        LOG_WARN("skipping a node row: " + value.error().message());
        complete = false;
      } else {
        *fields[i] = std::move(value).value();
      }
    }
    if (complete) nodes.push_back(std::move(node));
  }
  platform::Error ended = rows->Err();
  rows->Close();
  if (!ended.ok()) return ended;
  return nodes;
}

platform::Result<std::vector<ClusterNode>> ReadClusterNodesAt(const std::string& dsn,
                                                               const platform::Deadline& deadline) {
  auto pool = node::RequestPool::Open(dsn, node::RequestBounds{deadline, nullptr});
  if (!pool.ok()) return pool.error();
  return ReadClusterNodes(**pool);
}

}  // namespace tarnix::node
