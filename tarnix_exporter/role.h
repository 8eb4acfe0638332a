// Role: what a node is in its cluster, and getRole, the small role query that
// the samples and role-port paths use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/sql/pool.h"

namespace tarnix {

// One byte; a set of roles is the bitwise or of the values.
using Role = uint8_t;
constexpr Role kRoleUnknown = 0;  // the role query failed or has not run
constexpr Role kRoleLeaf = 1;
constexpr Role kRoleChildAggregator = 2;
constexpr Role kRoleMasterAggregator = 4;
constexpr Role kRoleMask = kRoleLeaf | kRoleChildAggregator | kRoleMasterAggregator;

// "ma:", "ca:" or "leaf:" for the role, followed by `port`.
std::string RolePortText(Role role, const std::string& port);

struct RoleResult {
  Role role = kRoleLeaf;
  std::string role_port;  // e.g. "ma:3306"; empty when the query failed
  platform::Error error;
};

// Runs "select @@master_aggregator, @@port" on `db`. A master-aggregator
// setting of exactly "self" is a master aggregator, any other non-empty text a
// child aggregator, an empty or NULL one a leaf. When the node cannot answer,
// the failure is logged and the result is a leaf with an empty text and the
// error, so that a caller can still serve what needs no role.
RoleResult getRole(platform::sql::Pool& db);

}  // namespace tarnix
