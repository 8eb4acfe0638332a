#include "tarnix_exporter/handlers/discovery.h"

#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/node/cluster_nodes.h"
#include "tarnix_exporter/node/facts.h"
#include "tarnix_exporter/node/request_pool.h"
#include "tarnix_exporter/role.h"

namespace tarnix::handlers {
namespace {

// The answer Prometheus cannot use: it keeps its last good list meanwhile.
void Unavailable(platform::http::ResponseWriter& w, const std::string& text) {
  LOG_ERROR("discovery: " + text);
  platform::http::WriteError(w, text, 503);
}

std::string DiscoveryDocument(const std::vector<node::ClusterNode>& nodes, const std::string& cluster_id) {
  platform::json::Writer json;
  json.BeginArray();
  for (const node::ClusterNode& node : nodes) {
    const bool ipv6 = node.ip_addr.find(':') != std::string::npos;
    json.BeginObject();
    json.Key("targets");
    json.BeginArray();
    json.String((ipv6 ? "[" + node.ip_addr + "]" : node.ip_addr) + ":" + node.port);
    json.EndArray();
    json.Key("labels");
    json.BeginObject();
    json.Key("__meta_tarnix_node_id");
    json.String(node.id);
    json.Key("__meta_tarnix_node_type");
    json.String(node.type);
    json.Key("__meta_tarnix_node_state");
    json.String(node.state);
    json.Key("__meta_tarnix_cluster_id");
    json.String(cluster_id);
    json.EndObject();
    json.EndObject();
  }
  json.EndArray();
  return json.str();
}

void ServeDiscovery(const std::string& dsn, cluster::ClusterMembership* membership, const node::RequestBounds& bounds,
                    platform::http::ResponseWriter& w) {
  auto opened = node::RequestPool::Open(dsn, bounds);
  if (!opened.ok()) {
    Unavailable(w, "cannot connect to the master aggregator: " + opened.error().message());
    return;
  }
  platform::sql::Pool* db = &**opened;
  if (platform::Error err = db->Ping(); !err.ok()) {
    Unavailable(w, "cannot connect to the master aggregator at " + db->config().addr + ": " +
                       err.message());
    return;
  }

  const auto role = node::ReadRolePort(*db);
  if (!role.ok()) {
    LOG_ERROR("Error querying for {ma,agg,leaf}: " + role.error().message());
    Unavailable(w, "cannot read the node's role: " + role.error().message());
    return;
  }
  if (role->role != kRoleMasterAggregator) {
    const char* name = role->role == kRoleChildAggregator ? "a child aggregator" : "a leaf";
    Unavailable(w, std::string("the node list comes from the master aggregator, and this "
                               "exporter's node is ") +
                       name + " (" + role->Text() +
                       "); point the discovery at an exporter whose connection is the master "
                       "aggregator");
    return;
  }
  std::string cluster_id;
  if (auto id = node::ReadClusterId(*db); id.ok()) {
    cluster_id = std::move(id).value();
  } else {
    LOG_WARN("discovery: cannot read the cluster id: " + id.error().message());
  }
  auto nodes = node::ReadClusterNodes(*db);
  if (!nodes.ok()) {
    Unavailable(w, "cannot read the cluster's nodes: " + nodes.error().message());
    return;
  }
  if (membership != nullptr) membership->Store(*nodes);

  const std::string body = DiscoveryDocument(*nodes, cluster_id);
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Length", std::to_string(body.size()));
  // A client that went away is nothing to report.
  (void)w.Write(body);
}

}  // namespace

platform::http::Handler NewDiscoveryHandler(node::DataSource dsn,
                                            std::shared_ptr<cluster::ClusterMembership> membership,
                                            RequestTimeouts timeouts) {
  return [dsn = std::move(dsn), membership = std::move(membership), timeouts](
             platform::http::ResponseWriter& w, const platform::http::Request& r) {
    ServeDiscovery(dsn.Get(), membership.get(), node::RequestBounds{ScrapeDeadline(r, timeouts), r.cancel}, w);
  };
}

}  // namespace tarnix::handlers
