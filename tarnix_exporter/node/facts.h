// What the exporter asks its node about itself: its role and port, and the
// cluster's id. Every path reads them here, so each statement has one reader.
// The statement texts are exactly those the node and its operators have
// always seen, and two of them come in two spellings: the metrics and probe
// paths ask "select IFNULL(@@master_aggregator, ''), @@port" and "show cluster
// id", the samples, role-port and discovery paths "select
// @@master_aggregator, @@port", and the cluster sampler "SHOW CLUSTER ID".
// Nothing here logs: the caller knows what a failure means for its answer.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/role.h"

namespace tarnix::node {

// The node's role and port as one query answers them.
struct RolePort {
  Role role = kRoleLeaf;
  std::string master;  // @@master_aggregator: "self", another node, or "" (NULL reads as "")
  std::string port;    // @@port as text
  // "ma:3306", "ca:3306" or "leaf:3306".
  std::string Text() const { return RolePortText(role, port); }
};

// The role of a master-aggregator setting: exactly "self" is a master
// aggregator, any other non-empty text a child aggregator, "" a leaf.
Role RoleOf(const std::string& master);

// "select @@master_aggregator, @@port", for the samples, role-port and
// discovery paths. A NULL setting reads as ""; the port is read either way.
// A result without a row is a leaf with an empty port. Fails when the query
// fails or its result is cut before the row: the role is then unknown.
platform::Result<RolePort> ReadRolePort(platform::sql::Pool& db);

// "select IFNULL(@@master_aggregator, ''), @@port", for a scrape. The row's
// columns are read as texts in order, and reading stops at the first that
// does not read (keeping what was read); a row of other than two columns
// reads as a leaf with an empty port. No row: nullopt, the role is not
// known (and no failure either). Fails as ReadRolePort does.
platform::Result<std::optional<RolePort>> ReadScrapeRolePort(platform::sql::Pool& db);

// "show cluster id", for a scrape and discovery: the id, or "" when the node
// sends no row or one that does not read as one text. Fails when the query
// fails or its result is cut.
platform::Result<std::string> ReadClusterId(platform::sql::Pool& db);

// "SHOW CLUSTER ID", for the cluster sampler, which is stricter: a row of
// other than one column or a NULL id is an error; no row at all gives
// nullopt, also when the result ends on an error before its row.
platform::Result<std::optional<std::string>> ReadClusterIdStrictly(platform::sql::Pool& db);

}  // namespace tarnix::node
