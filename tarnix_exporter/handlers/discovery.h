// The discovery path: the cluster's nodes as a Prometheus HTTP service-
// discovery document, read from the master aggregator the exporter is
// configured with, so that Prometheus finds every node by itself.
#pragma once

#include <memory>
#include <string>

#include "platform/http/response.h"
#include "tarnix_exporter/cluster/cluster_membership.h"
#include "tarnix_exporter/handlers/scrape.h"
#include "tarnix_exporter/node/data_source.h"

namespace tarnix::handlers {

// Per request, on a pool of one connection of its own on `dsn` (closed when
// the request ends): the role query, the cluster id and the nodes statement.
// Answers 200 with Content-Type "application/json" and one target group per
// node:
//   [{"targets":["10.0.0.1:3306"],"labels":{"__meta_tarnix_node_id":"1",
//     "__meta_tarnix_node_type":"MA","__meta_tarnix_node_state":"online",
//     "__meta_tarnix_cluster_id":"42"}}, ...]
// ("[]" for a cluster without nodes); 503 naming the role when the node is
// not the master aggregator; 503 with the driver's error when the node
// cannot be reached or a statement fails. A missing cluster id leaves that
// label empty. A list read here also refreshes `membership` (may be null).
// The request ends by the deadline a scrape would have (ScrapeDeadline),
// so a master that never answers cannot hold it once --scrape.timeout is set.
platform::http::Handler NewDiscoveryHandler(node::DataSource dsn,
                                            std::shared_ptr<cluster::ClusterMembership> membership,
                                            RequestTimeouts timeouts = {});

}  // namespace tarnix::handlers
